#!/bin/bash
# Runs deploy/quillfen.yml (its collection beside it) with ansible-core against localhost inside
# the throwaway sandbox, and checks what it reports: changed only when the mark changes, failed
# when the success line is missing.
# Usage: tests/playbook_test.sh QUILLFEN_BINARY
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "$1")

if [[ -z ${QUILLFEN_AGENT_DIR:-} ]]; then
  exec "$root/tools/sandbox" "$0" "$binary"
fi

work=$(mktemp -d "$QUILLFEN_AGENT_DIR/../ansible-XXXXXX")
export HOME=$work ANSIBLE_HOME=$work ANSIBLE_LOCAL_TEMP=$work/tmp ANSIBLE_REMOTE_TEMP=$work/tmp
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3
printf 'localhost ansible_connection=local ansible_become=false\n' > "$work/inventory"
details=$QUILLFEN_AGENT_DIR/conf/SystemDetails.json
failures=0

# play COMMAND EXPECTED_RECAP EXPECTED_STATUS: runs the playbook and checks its recap and status.
play() {
  local status=0 recap
  ansible-playbook -i "$work/inventory" "$root/deploy/quillfen.yml" -e quillfen_hosts=localhost \
    -e "quillfen_binary=$binary" -e "quillfen_command=$1" > "$work/log" 2>&1 || status=$?
  recap=$(grep -E '^localhost +:' "$work/log" | sed -E 's/ +/ /g; s/ skipped.*//') || true
  if [[ $recap != "localhost : $2" || $status != "$3" ]]; then
    echo "FAIL: $1: wanted recap [$2] status $3, got [$recap] status $status"
    sed 's/^/    /' "$work/log"
    failures=$((failures + 1))
  else
    echo "ok: $1: $recap (status $status)"
  fi
}

expect_mark() {
  if ! grep -qF "\"IsImagedComputer\": \"$1\"" "$details"; then
    echo "FAIL: the file does not hold \"$1\":"; cat "$details"; failures=$((failures + 1))
  fi
}

play set "ok=1 changed=1 unreachable=0 failed=0" 0
expect_mark true
play set "ok=1 changed=0 unreachable=0 failed=0" 0
expect_mark true
play reset "ok=1 changed=1 unreachable=0 failed=0" 0
expect_mark false
play mark "ok=0 changed=0 unreachable=0 failed=1" 2

# A corrupted file: Quillfen prints no success line and exits 0; the host must count as failed.
printf '{"IsImagedComputer": false}' > "$details"
play set "ok=0 changed=0 unreachable=0 failed=1" 2
[[ $(cat "$details") == '{"IsImagedComputer": false}' ]] || { echo "FAIL: file changed"; failures=$((failures + 1)); }

# No agent at all.
rm -rf /etc/vorn_agent
play reset "ok=0 changed=0 unreachable=0 failed=1" 2

exit $((failures > 0))
