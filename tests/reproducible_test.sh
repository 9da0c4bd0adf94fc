#!/bin/bash
# Builds the release (tools/release) twice from the committed tree and fails unless every file
# of the two is the same, byte for byte. The second build is the README's check of a release: it
# is given the SOURCE_DATE_EPOCH that the first one's buildinfo names, as anyone rebuilding from
# a release must be, so the first build must have used that very epoch. It also varies what a
# build may not depend on:
# a longer folder path, on a file system that lists every folder in reverse order (disorderfs),
# umask 002, another locale and time zone, another host name (a private UTS namespace) and a
# clock three days ahead (faketime). A difference is explained by diffoscope.
# Usage: tests/reproducible_test.sh [KEEP_DIR]
#   KEEP_DIR receives the first build's release, for the tests that check what it holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d --tmpdir quillfen-reproducible-XXXXXX)  # TMPDIR, else /tmp
first=$scratch/first
second=$scratch/a/much/longer/folder/path/for/the/second/build/of/the/same/commit
cleanup() {
  fusermount3 -u "$second" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$second" "$scratch/backing"
disorderfs --quiet --reverse-dirents=yes "$scratch/backing" "$second" || fail "disorderfs"
head=$(git -C "$root" rev-parse HEAD)
env -u SOURCE_DATE_EPOCH "$root/tools/release" "$first/out" > "$scratch/first.log" 2>&1 ||
  { cat "$scratch/first.log"; fail "first build"; }
epoch=$(sed -n 's/^Source-Date-Epoch: //p' "$first/out/buildinfo")
[[ $epoch =~ ^[0-9]+$ ]] || fail "buildinfo names no Source-Date-Epoch: $(cat "$first/out/buildinfo")"
[[ $(sed -n 's/^Commit: //p' "$first/out/buildinfo") == "$head" ]] ||
  fail "buildinfo names another commit than HEAD ($head)"
SOURCE_DATE_EPOCH=$epoch TMPDIR=$second unshare --uts bash -c '
  hostname reproducible-test-other-host
  umask 002
  export LC_ALL=C TZ=Asia/Kolkata
  exec faketime -f "+3d" "$@"
' _ "$root/tools/release" "$second/out" > "$scratch/second.log" 2>&1 ||
  { cat "$scratch/second.log"; fail "second build"; }

if [[ -n ${1:-} ]]; then
  rm -rf "$1"
  cp -r "$first/out" "$1"
fi
cd "$first/out"
ls > "$scratch/first.list"
(cd "$second/out" && ls) | diff -u "$scratch/first.list" - || fail "the builds made other files"
[[ $(wc -l < "$scratch/first.list") -eq 7 ]] ||
  fail "expected four packages, SHA256SUMS, buildinfo and the SBOM: $(cat "$scratch/first.list")"
status=0
for file in *; do
  if cmp -s "$file" "$second/out/$file"; then
    echo "ok: $file $(sha256sum < "$file" | cut -c1-16)"
  else
    echo "FAIL: $file differs between the builds:"
    diffoscope --text - "$file" "$second/out/$file" | head -200 || true
    status=1
  fi
done
exit $status
