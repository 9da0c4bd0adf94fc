#!/bin/bash
# Builds the Debian package from a configured and built tree, checks its metadata, file list,
# lintian's verdict, the manual page and the completion, then runs the packaged binary through
# `set` and `reset` inside the throwaway sandbox.
# Usage: tests/package_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
out=$(mktemp -d /tmp/quillfen-package-XXXXXX)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$out" > "$out/cpack.log" || { cat "$out/cpack.log"; fail cpack; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$out/quillfen_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no $deb: $(ls "$out")"
echo "ok: built $(basename "$deb")"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == quillfen ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Section) == admin ]] || fail "Section: $(field Section)"
[[ $(field Priority) == optional ]] || fail "Priority: $(field Priority)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[[ $(field Depends) == *libc6* ]] || fail "Depends computed from the binary: $(field Depends)"
description=$(field Description)
[[ $(wc -l <<< "$description") -ge 3 ]] || fail "no long description: $description"
echo "ok: metadata: $(field Package) $(field Version), Depends: $(field Depends)"

dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort > "$out/files"
cat > "$out/expected" <<'LIST'
./usr/sbin/Quillfen
./usr/share/bash-completion/completions/Quillfen
./usr/share/doc/quillfen/changelog.gz
./usr/share/doc/quillfen/copyright
./usr/share/man/man8/Quillfen.8.gz
LIST
diff -u "$out/expected" "$out/files" || fail "file list"
dpkg-deb --contents "$deb" | awk '{print $2}' | sort -u | grep -qvx 'root/root' && fail "files not owned by root"
echo "ok: file list"

lintian --allow-root --fail-on error,warning --info "$deb" || fail "lintian"
echo "ok: lintian"

mkdir "$out/root"
dpkg-deb --extract "$deb" "$out/root"
zcat "$out/root/usr/share/man/man8/Quillfen.8.gz" > "$out/Quillfen.8"
warnings=$(groff -man -ww -z "$out/Quillfen.8" 2>&1)
[[ -z $warnings ]] || fail "groff warnings: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$out/Quillfen.8" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man warnings: $warnings"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS FILES OUTPUT 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
  grep -qx "\.SH \"\?$section\"\?" "$out/Quillfen.8" || fail "manual page lacks $section"
done
echo "ok: manual page"

completions=$(bash -c 'source "$1"; for word in "" r s x; do COMP_WORDS=(Quillfen "$word"); COMP_CWORD=1; _quillfen; echo "${COMPREPLY[*]}"; done
  COMP_WORDS=(Quillfen set ""); COMP_CWORD=2; _quillfen; echo "[${COMPREPLY[*]}]"' _ \
  "$out/root/usr/share/bash-completion/completions/Quillfen")
[[ $completions == $'set reset\nreset\nset\n\n[]' ]] || fail "completion: $completions"
echo "ok: completion"

# The packaged binary, run as it would be on a machine with an agent.
"$root/tools/sandbox" bash -c '
  set -euo pipefail
  details=$QUILLFEN_AGENT_DIR/conf/SystemDetails.json
  [[ $("$1" set) == "Machine Marked as Image" ]] || { echo "FAIL: set"; exit 1; }
  grep -qx "\"IsImagedComputer\": \"true\"," "$details" || { echo "FAIL: set wrote"; cat "$details"; exit 1; }
  [[ $("$1" reset) == "Machine Marked as Not Image" ]] || { echo "FAIL: reset"; exit 1; }
  grep -qx "\"IsImagedComputer\": \"false\"," "$details" || { echo "FAIL: reset wrote"; cat "$details"; exit 1; }
  [[ $(stat -c %a "$details") == 640 ]] || { echo "FAIL: mode"; exit 1; }
' _ "$out/root/usr/sbin/Quillfen"
echo "ok: the packaged binary marks and unmarks"
