#!/bin/bash
# Builds the quillfen.fleet collection with ansible-galaxy, installs the archive, and checks the
# installed copy as its users get it: ansible-doc renders the module's documentation, examples
# and return values, and ansible-test's sanity tests and unit tests pass there.
# Usage: tests/collection_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# ansible-test keeps its virtual environments under the home folder: a throwaway one.
export HOME=$work/home ANSIBLE_LOCAL_TEMP=$work/tmp ANSIBLE_NOCOLOR=1
mkdir "$HOME"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

ansible-galaxy collection build --output-path "$work" \
  "$root/deploy/collections/ansible_collections/quillfen/fleet" > "$work/build.log" ||
  { cat "$work/build.log"; exit 1; }
ansible-galaxy collection install -p "$work/installed" "$work"/quillfen-fleet-*.tar.gz > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
collection=$work/installed/ansible_collections/quillfen/fleet
export ANSIBLE_COLLECTIONS_PATH=$work/installed

# Each part of the documentation renders, with what the module promises in it.
ansible-doc quillfen.fleet.mark > "$work/doc" 2>&1 || fail "ansible-doc failed"
for expected in 'O_RDONLY|O_NONBLOCK|O_NOCTTY' 'settings_read_limit' 'EXAMPLES:' \
  'quillfen.fleet.mark:' 'RETURN VALUES:' 'stdout_lines' 'is a prediction'; do
  grep -qF -- "$expected" "$work/doc" || fail "ansible-doc shows no [$expected]"
done
ansible-doc --json quillfen.fleet.mark | python3 -c '
import json, sys
doc = json.load(sys.stdin)["quillfen.fleet.mark"]
assert doc["doc"]["attributes"]["check_mode"]["support"] == "full"
assert doc["doc"]["attributes"]["diff_mode"]["support"] == "full"
assert set(doc["return"]) >= {"stdout_lines", "settings", "details", "msg", "root"}
assert (doc["doc"]["options"]["root"]["type"], doc["doc"]["options"]["root"]["version_added"]) == ("path", "1.2.0")
' || fail "ansible-doc --json: the attributes or return values are wrong"

# ansible-test with the Python it was installed for, which may not be the first on the PATH.
python=$(sed -n '1s/^#! *//p' "$(command -v ansible-test)")
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
cd "$collection"
"$python" "$root/tests/ansible_test_offline.py" sanity --python "$version" > "$work/sanity.log" 2>&1 || { fail "ansible-test sanity"; cat "$work/sanity.log"; }
grep -q 'Running sanity test "validate-modules"' "$work/sanity.log" || fail "validate-modules did not run"
"$python" "$root/tests/ansible_test_offline.py" units --python "$version" > "$work/units.log" 2>&1 || { fail "ansible-test units"; cat "$work/units.log"; }
grep -E '^=+ .*passed' "$work/units.log" || fail "ansible-test units ran no test"

echo "collection test: $((failures == 0 ? 1 : 0)) passed, $((failures > 0 ? 1 : 0)) failed"
exit $((failures > 0))
