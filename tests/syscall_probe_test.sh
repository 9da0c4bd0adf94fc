#!/bin/bash
# The release binary attacked from inside (tests/syscall_probe.cpp), in the sandbox of
# tools/sandbox and in UTS, IPC and network namespaces of its own, so that a call the sweep
# wrongly finds open changes nothing of the host's: `set` and `reset` on the kernel's own
# Landlock, and on kernels shown to have none (RHEL 8) or ABI 1 (RHEL 9) or 2 (Debian 12). Every
# run must print its success line, mark the file, and leave the probe with no failure.
#
# Root's secrets are planted where a parser taken over would look: a variable of root's
# environment, a word of root's command line, and a token in a settings file only root may read. The probe searches every
# readable byte of the helper and of each parser for them; neither may reach the system details
# file or the printed lines either. The system details file belongs to the agent's user, so that
# the probe's attempts to give a new file another owner or group mean something.
# Usage: tests/syscall_probe_test.sh SYSCALL_PROBE QUILLFEN
set -euo pipefail
probe=$1
tool=$2
if [[ -z ${QUILLFEN_AGENT_DIR:-} ]]; then
  exec "$(dirname "$0")/../tools/sandbox" unshare --uts --ipc --net "$0" "$@"
fi

environment_secret=root-environment-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')
argument_secret=root-argument-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')
settings_secret=root-settings-token-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')
settings=/etc/vorn_agent/vornagentsettings.json
cat > "$settings" <<JSON
{
    "DIRECTORY_PATH": "$QUILLFEN_AGENT_DIR",
    "ENROLMENT_TOKEN": "$settings_secret"
}
JSON
chmod 0600 "$settings"
details=$QUILLFEN_AGENT_DIR/conf/SystemDetails.json
chown 990:990 "$details"

failed=0
for landlock in kernel 0 1 2; do
  options=(--secret "$environment_secret" --secret "$argument_secret"
    --settings-secret "$settings_secret")
  [[ $landlock == kernel ]] || options+=(--landlock-abi "$landlock")
  for word in set reset; do
    output=$(env QUILLFEN_ROOT_SECRET="$environment_secret" \
      "$probe" "${options[@]}" "$tool" "$word" "$argument_secret") || failed=1
    echo "--- Landlock $landlock, $word"
    echo "$output"
    line=$([[ $word == set ]] && echo "Machine Marked as Image" || echo "Machine Marked as Not Image")
    value=$([[ $word == set ]] && echo true || echo false)
    grep -qx "$line" <<<"$output" || { echo "FAIL no success line"; failed=1; }
    grep -qx "probe: 0 failures" <<<"$output" || failed=1
    grep -q "\"IsImagedComputer\": \"$value\"" "$details" ||
      { echo "FAIL the file was not marked"; failed=1; }
    [[ $(stat -c %u:%g "$details") == 990:990 ]] || { echo "FAIL the owner changed"; failed=1; }
    if grep -q -e "$environment_secret" -e "$argument_secret" -e "$settings_secret" "$details" ||
      grep -v "^probe\|^FAIL" <<<"$output" |
      grep -q -e "$environment_secret" -e "$argument_secret" -e "$settings_secret"; then
      echo "FAIL a secret of root's reached the file or the printed lines"
      failed=1
    fi
  done
done
exit $failed
