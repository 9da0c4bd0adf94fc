#!/bin/bash
# The release binary attacked from inside (tests/syscall_probe.cpp), in the sandbox of
# tools/sandbox and in UTS, IPC and network namespaces of its own, so that a call the sweep
# wrongly finds open changes nothing of the host's: `set` and `reset` on the kernel's own
# Landlock, and on kernels shown to have none (RHEL 8) or ABI 1 (RHEL 9) or 2 (Debian 12). Every
# run must print its success line, mark the file, and leave the probe with no failure.
# Usage: tests/syscall_probe_test.sh SYSCALL_PROBE QUILLFEN
set -euo pipefail
probe=$1
tool=$2
if [[ -z ${QUILLFEN_AGENT_DIR:-} ]]; then
  exec "$(dirname "$0")/../tools/sandbox" unshare --uts --ipc --net "$0" "$@"
fi

failed=0
for landlock in kernel 0 1 2; do
  options=()
  [[ $landlock == kernel ]] || options=(--landlock-abi "$landlock")
  for word in set reset; do
    output=$("$probe" "${options[@]}" "$tool" "$word") || failed=1
    echo "--- Landlock $landlock, $word"
    echo "$output"
    line=$([[ $word == set ]] && echo "Machine Marked as Image" || echo "Machine Marked as Not Image")
    value=$([[ $word == set ]] && echo true || echo false)
    grep -qx "$line" <<<"$output" || { echo "FAIL no success line"; failed=1; }
    grep -qx "probe: 0 failures" <<<"$output" || failed=1
    grep -q "\"IsImagedComputer\": \"$value\"" "$QUILLFEN_AGENT_DIR/conf/SystemDetails.json" ||
      { echo "FAIL the file was not marked"; failed=1; }
  done
done
exit $failed
