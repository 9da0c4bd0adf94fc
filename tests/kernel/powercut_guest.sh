# The guest's half of the power-cut test (busybox sh, as root, on the fleet's 6.1 kernel): for
# each run, the kernel's dm-log-writes target between a data disk and a log disk, an agent
# installation on the data disk's file system, and `Quillfen set` then `Quillfen reset`, with
# the log marked where each step begins and where each success line appears. The host replays
# the logs (tests/kernel/replay_log_writes.py).
#
# Arguments: the folder holding Quillfen, drop_capabilities and dm_log_writes; then one
# FS:PATH per run, PATH being `unnamed` (root's capabilities) or `named` (a default container's,
# where 6.1 refuses to name an unnamed file). Run N uses the disks 2N and 2N+1 (vda, vdb, ...).
set -u -o pipefail
bin=$1
shift
failures=0
fail() {
  echo "powercut-guest: FAIL $*"
  failures=$((failures + 1))
}
for module in dm_mod dm_log_writes xfs btrfs; do modprobe "$module" || fail "modprobe $module"; done
letters=abcdefghijklmnop
run=0
for job in "$@"; do
  fs=${job%%:*}
  path=${job#*:}
  data=/dev/vd$(echo "$letters" | cut -c$((2 * run + 1)))
  log=/dev/vd$(echo "$letters" | cut -c$((2 * run + 2)))
  name=powercut$run
  run=$((run + 1))
  device=$("$bin/dm_log_writes" create "$name" "$data" "$log") || { fail "$job: create"; continue; }
  mkdir -p /mnt/logged
  mount -t "$fs" "$device" /mnt/logged || { fail "$job: mount"; continue; }
  # The installation: the settings naming the agent's folder on the logged disk, the system
  # details with an owner, group and mode of their own, and other files that must not change.
  agent=/mnt/logged/agent
  rm -rf /etc/vorn_agent
  mkdir -p /etc/vorn_agent "$agent/conf" "$agent/bin"
  printf '{"DIRECTORY_PATH": "%s"}' "$agent" >/etc/vorn_agent/vornagentsettings.json
  printf '{\n  "AgentId": "a1b2c3",\n  "IsImagedComputer": "false",\n  "Zone": "north"\n}\n' \
    >"$agent/conf/SystemDetails.json"
  chown 1234:2345 "$agent/conf/SystemDetails.json"
  chmod 640 "$agent/conf/SystemDetails.json"
  printf '{"Interval": 30}\n' >"$agent/conf/Schedule.json"
  printf 'agent binary\n' >"$agent/bin/agent"
  chmod 755 "$agent/bin/agent"
  # Copies of the bytes as the tool leaves them, outside the agent's folder, for the host.
  mkdir -p /mnt/logged/witness
  cp "$agent/conf/SystemDetails.json" /mnt/logged/witness/orig.json
  sync
  runner=""
  [ "$path" = named ] && runner=$bin/drop_capabilities
  "$bin/dm_log_writes" mark "$name" start || fail "$job: mark"
  for step in set reset; do
    [ $step = set ] && expected="Machine Marked as Image" || expected="Machine Marked as Not Image"
    "$bin/dm_log_writes" mark "$name" "$step-start" || fail "$job: mark"
    # The mark goes into the log the moment the line reaches the pipe, before the tool ends.
    strace -f -qq -o "/tmp/$name-$step.trace" -e trace=linkat,renameat,renameat2 \
      $runner "$bin/Quillfen" $step | {
      read -r line
      "$bin/dm_log_writes" mark "$name" "$step-printed"
      echo "$line" >"/tmp/$name-$step.out"
      cat >/dev/null
    } || fail "$job: $step: the run or the mark failed"
    printed=$(cat "/tmp/$name-$step.out")
    [ "$printed" = "$expected" ] || fail "$job: $step printed '$printed'"
    if grep -q 'linkat(.*AT_EMPTY_PATH) *= 0' "/tmp/$name-$step.trace"; then
      naming=unnamed
    else
      naming=named
    fi
    [ "$naming" = "$path" ] || { fail "$job: $step used the $naming path"; cat "/tmp/$name-$step.trace"; }
    cp "$agent/conf/SystemDetails.json" "/mnt/logged/witness/$step.json"
    echo "powercut-guest: $fs $path $step: printed '$printed', $naming file"
  done
  umount /mnt/logged || fail "$job: umount"
  "$bin/dm_log_writes" mark "$name" end || fail "$job: mark"
  "$bin/dm_log_writes" remove "$name" || fail "$job: remove"
done
echo "powercut-guest: $failures failures"
exit $failures
