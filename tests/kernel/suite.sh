# What runs inside the kernel tier's VM (busybox sh, as root, on the fleet's kernel): only what
# must meet a real kernel. The unit tests that make system calls (the confinement among them),
# the layers a run of the tool applies, the end-to-end tests with all of root's capabilities
# and again with a default container's, and the change that the file times miss, on tmpfs and
# on ext4 too. Each step prints PASS or FAIL; the status is the number of failed steps.
#
# Arguments: the folder holding Quillfen, quillfen_tests, quillfen_e2e, drop_capabilities and
# syscall_probe;
# the Landlock ABI the kernel must report; the further file systems of the case of the change
# that the file times miss (tmpfs, ext4). $KERNEL_VM_DISK is an ext4 disk.
set -u
bin=$1
landlock_abi=$2
shift 2
failures=0

step() {
  name=$1
  shift
  echo "kernel-suite: --- $name"
  start=$(date +%s)
  if "$@"; then
    echo "kernel-suite: PASS $name ($(($(date +%s) - start)) s)"
  else
    echo "kernel-suite: FAIL $name"
    failures=$((failures + 1))
  fi
}

# The disk holds the scratch folders of the unit tests (ext4 takes user.* attributes on every
# kernel, tmpfs only from 6.6) and the ext4 folder of the case of the change the times miss.
mkdir -p /mnt/disk
mount -t ext4 "$KERNEL_VM_DISK" /mnt/disk || failures=$((failures + 1))
mkdir -p /mnt/disk/tmp /mnt/disk/mapped

# Pure computation (reading, ordering and writing the table) runs on the host alone.
unit() {
  "$bin/quillfen_tests" --gtest_brief=1 \
    --gtest_filter='-ReadStringTable.*:SetMember.*:StringTable.*:WriteJSONString.*:WriteStringTable.*:NameOrder.*'
}

# A run of the tool under strace, on a throwaway agent installation in the guest's own /etc, and
# what it shows of each layer: Landlock at the ABI the kernel reports, the seccomp filter
# installed, and how the new file got its name. Prints one line for the table in doc/tested-on.md.
layers() {
  prefix=$1
  agent=/mnt/disk/agent-$prefix
  rm -rf /etc/vorn_agent "$agent"
  mkdir -p /etc/vorn_agent "$agent/conf"
  printf '{"DIRECTORY_PATH": "%s"}' "$agent" >/etc/vorn_agent/vornagentsettings.json
  printf '{"IsImagedComputer": "false"}' >"$agent/conf/SystemDetails.json"
  runner=""
  [ "$prefix" = container ] && runner=$bin/drop_capabilities
  # One trace file per process: with one file for all, a call another process interrupts is
  # split into "<unfinished ...>" and "<... resumed>" lines, which the counts below would miss.
  rm -f /tmp/layers.trace*
  out=$(strace -ff -qq -o /tmp/layers.trace \
    -e trace=landlock_create_ruleset,landlock_restrict_self,seccomp,linkat,renameat,renameat2 \
    $runner "$bin/Quillfen" set)
  cat /tmp/layers.trace.* >/tmp/layers.trace
  ok=0
  [ "$out" = "Machine Marked as Image" ] || { echo "printed: $out"; ok=1; }
  grep -q '"IsImagedComputer": "true"' "$agent/conf/SystemDetails.json" || { echo "not marked"; ok=1; }
  # Each process asks: the parsers first, then the privileged process; all must get the same.
  abi=$(sed -n 's/.*landlock_create_ruleset(NULL, 0, LANDLOCK_CREATE_RULESET_VERSION) = \([0-9]*\).*/\1/p' /tmp/layers.trace | sort -u)
  applied=applied
  grep -q 'landlock_restrict_self(.*) *= 0' /tmp/layers.trace || { applied="NOT applied"; ok=1; }
  [ "$abi" = "$landlock_abi" ] || { echo "Landlock ABI '$abi', expected $landlock_abi"; ok=1; }
  filter=$(sed -n 's/.*seccomp(SECCOMP_SET_MODE_FILTER, \([A-Z_|0-9]*\), .*) *= 0$/\1/p' /tmp/layers.trace | sort -u)
  [ -n "$filter" ] || { echo "no seccomp filter"; ok=1; }
  # The privileged process's two (its list, and the pin on what a new file may become), the
  # helper's, and each parser's: the settings' and the details'. Where the unnamed file could not
  # be named, its content is copied, not parsed again.
  filters=$(grep -c 'seccomp(SECCOMP_SET_MODE_FILTER, .*) *= 0$' /tmp/layers.trace)
  [ "$filters" = 5 ] || { echo "$filters seccomp filters installed, expected the privileged process's two, the helper's and the parsers' two"; ok=1; }
  if grep -q 'linkat(.*AT_EMPTY_PATH) *= 0' /tmp/layers.trace; then
    naming="unnamed file named"
  elif grep -q 'linkat(.*AT_EMPTY_PATH) *= -1' /tmp/layers.trace; then
    naming="naming refused"
  else
    naming="no unnamed file"
  fi
  [ "$(ls -A "$agent/conf")" = SystemDetails.json ] || { echo "left: $(ls -A "$agent/conf")"; ok=1; }
  [ "$naming" = "unnamed file named" ] || [ $ok != 0 ] || naming="$naming, named temporary used"
  echo "kernel-suite: layers ($prefix): Landlock ABI ${abi:-none} $applied, seccomp filters (${filter:-NONE}) in $filters processes, $naming"
  [ $ok = 0 ] || cat /tmp/layers.trace
  return $ok
}

# The end-to-end suite; its change that the file times miss is made on ramfs, and again here on
# tmpfs and ext4, as QUILLFEN_TEST_MAPPED_FS names them.
e2e() {
  "$bin/quillfen_e2e"
}
times_miss() {
  QUILLFEN_TEST_MAPPED_FS=$1 "$bin/quillfen_e2e" --gtest_brief=1 \
    --gtest_filter=EndToEnd.KeepsAChangeInPlaceThatTheFileTimesMiss
}
# As root in a default container: every run of the tool starts with its capabilities, and so do
# the unit tests of the rewrite and the confinement.
in_container() {
  QUILLFEN_TEST_EMULATOR=$bin/drop_capabilities "$@"
}
in_container_unit() {
  "$bin/drop_capabilities" "$bin/quillfen_tests" --gtest_brief=1 \
    --gtest_filter='AtomicReplace.*:SystemDetailsStore.*:TrustedFile.*:Confinement.WorksTheSameInAContainerWithFewerCapabilities'
}
# A process without CAP_SYS_ADMIN does not see trusted.* attributes at all, on any kernel, so the
# case that keeps one is left to the run with all of root's capabilities; so are the cases of
# large files, which test memory, not capabilities, and are slow under emulation.
e2e_in_container() {
  in_container "$bin/quillfen_e2e" \
    --gtest_filter=-EndToEnd.KeepsOwnerGroupModeAndExtendedAttributes:EndToEnd.HandlesA64MiBFile:EndToEnd.AFileTooLargeForMemoryIsUnreadable
}

# The tool's confined processes attacked from inside (tests/syscall_probe.cpp): every escape and
# every call number refused, the parser's capability sets empty, on this kernel's Landlock and
# on kernels shown to have none or ABI 1.
probe() {
  agent=/mnt/disk/agent-probe
  rm -rf /etc/vorn_agent "$agent"
  mkdir -p /etc/vorn_agent "$agent/conf"
  printf '{"DIRECTORY_PATH": "%s"}' "$agent" >/etc/vorn_agent/vornagentsettings.json
  printf '{"IsImagedComputer": "false", "Notes": "<lab & staging>"}' >"$agent/conf/SystemDetails.json"
  out=$("$bin/syscall_probe" "$@" "$bin/Quillfen" set)
  echo "$out"
  echo "$out" | grep -qx "Machine Marked as Image" &&
    echo "$out" | grep -qx "probe: 0 failures" &&
    grep -q '"IsImagedComputer": "true"' "$agent/conf/SystemDetails.json"
}

export QUILLFEN_TEST_BINARY=$bin/Quillfen TMPDIR=/mnt/disk/tmp
step unit unit
step "unit in a container" in_container_unit
step layers layers root
step "layers in a container" layers container
step e2e e2e
step "e2e in a container" e2e_in_container
for fs in "$@"; do
  case $fs in
    tmpfs) step "change the times miss, on tmpfs" times_miss tmpfs ;;
    ext4) step "change the times miss, on ext4" times_miss /mnt/disk/mapped ;;
    *) echo "kernel-suite: FAIL no case of a change the times miss on $fs"; failures=$((failures + 1)) ;;
  esac
done
step "confined processes attacked" probe
step "confined processes attacked, no Landlock" probe --landlock-abi 0
# ABI 1 on amd64 alone: emulated arm64 is several times slower, and the ABI is stepped down by
# the same code on both (the host's confinement_probe shows ABI 1 and 2 to each build too).
[ "$(uname -m)" = aarch64 ] || step "confined processes attacked, Landlock ABI 1" probe --landlock-abi 1
umount /mnt/disk
echo "kernel-suite: $failures failed steps"
exit $failures
