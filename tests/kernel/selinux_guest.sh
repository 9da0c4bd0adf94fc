# What runs in the SELinux test's VM (busybox sh, as root, tests/kernel/selinux_test.sh): the
# kernel booted with SELinux enforcing, the reference policy loaded from /etc/selinux, the agent's
# files on ext4 (/opt and /etc/vorn_agent) labelled from the policy's file contexts as a
# package's installation labels them. On both naming paths, `set` and `reset` must keep the file's label, owner, group,
# mode and other attributes, leave `restorecon` nothing to change and the kernel log no denial;
# a label the tool may not set must end in the write-failure line with the file untouched. Each
# step prints PASS or FAIL; the status is the number of failed steps.
#
# Argument: the folder holding Quillfen, drop_capabilities and syscall_probe.
# $KERNEL_VM_DISK is an ext4 disk.
set -u
bin=$1
failures=0
agent=/opt/vorn_agent
locked=/opt/locked_agent
label=system_u:object_r:vornagent_data_t:s0
locked_label=system_u:object_r:quillfen_locked_t:s0

step() {
  name=$1
  shift
  echo "selinux-suite: --- $name"
  start=$(date +%s)
  if "$@"; then
    echo "selinux-suite: PASS $name ($(($(date +%s) - start)) s)"
  else
    echo "selinux-suite: FAIL $name"
    failures=$((failures + 1))
  fi
}

settings() {
  printf '{"DIRECTORY_PATH": "%s"}' "$1" >/etc/vorn_agent/vornagentsettings.json
}

# An agent's installation: the system details file owned by the agent's user, not root, with a
# mode, an attribute and an ACL of its own, beside another file of the agent.
make_agent() {
  mkdir -p "$1/conf"
  printf '{"IsImagedComputer": "false", "Name": "host-1"}' >"$1/conf/SystemDetails.json"
  printf '{"Other": 1}' >"$1/conf/Other.json"
  chown 1234:2345 "$1/conf/SystemDetails.json"
  chmod 0640 "$1/conf/SystemDetails.json"
  setfattr -n user.origin -v agent-installer "$1/conf/SystemDetails.json"
  setfacl -m u:4321:r "$1/conf/SystemDetails.json"
}

label_of() {
  getfattr -n security.selinux --only-values --absolute-names "$1" | tr -d '\0'
}

# Owner, group, mode and every extended attribute, the SELinux label among them.
attributes() {
  stat -c '%u:%g %a' "$1" && getfattr -d -m - -e hex --absolute-names "$1"
}

# What restorecon would change in the agent's files and settings: nothing, on a labelled system.
relabels() {
  restorecon -R -F -n -v /etc/vorn_agent "$agent"
}

# Denials the kernel logged since the last call. The audit thread prints them a moment after
# the denial: one it has not printed yet is seen by the next call. The failure cases wait for
# their own denial, and the last step for any printed late.
denials() {
  dmesg -c | grep -E 'avc: +denied'
}

# Runs the tool under strace, as root (unnamed) or in a container (named), so the naming path
# taken is seen. Prints the tool's output; the trace is in /tmp/selinux.trace.
run_tool() {
  local runner=""
  [ "$1" = named ] && runner=$bin/drop_capabilities
  strace -f -qq -o /tmp/selinux.trace -e trace=linkat,renameat,renameat2 \
    $runner "$bin/Quillfen" "$2"
}

# The path the last run took, from its trace.
took_path() {
  case $1 in
    unnamed) grep -q 'linkat(.*AT_EMPTY_PATH) *= 0' /tmp/selinux.trace ;;
    named) grep -q 'rename.*"\.quillfen\.[^"]*".* = 0' /tmp/selinux.trace ;;
  esac || { echo "the run did not take the $1 path:"; cat /tmp/selinux.trace; return 1; }
}

# After a run that wrote VALUE: the file holds it, keeps its other member and everything else it
# had before (BEFORE, from `attributes`), no other name is left in its folder, restorecon has
# nothing to change and the kernel logged no denial.
kept() {
  local command=$1 value=$2 before=$3 ok=0 now changes avc
  grep -q "\"IsImagedComputer\": \"$value\"" "$agent/conf/SystemDetails.json" ||
    { echo "$command: not $value: $(cat "$agent/conf/SystemDetails.json")"; ok=1; }
  grep -q '"Name": "host-1"' "$agent/conf/SystemDetails.json" || { echo "$command lost a member"; ok=1; }
  now=$(attributes "$agent/conf/SystemDetails.json")
  [ "$now" = "$before" ] || { printf '%s: attributes were\n%s\nnow\n%s\n' "$command" "$before" "$now"; ok=1; }
  [ "$(ls -A "$agent/conf")" = "$(printf 'Other.json\nSystemDetails.json')" ] ||
    { echo "$command left: $(ls -A "$agent/conf")"; ok=1; }
  changes=$(relabels)
  [ -z "$changes" ] || { echo "$command: restorecon would change: $changes"; ok=1; }
  avc=$(denials)
  [ -z "$avc" ] || { echo "$command: denied: $avc"; ok=1; }
  return $ok
}

# One command on one path: its line, the path it took, and the file as `kept` wants it.
command_keeps() {
  local path=$1 command=$2 line=$3 value=$4 before=$5 ok=0 out
  out=$(run_tool "$path" "$command")
  [ "$out" = "$line" ] || { echo "$command printed: $out"; ok=1; }
  took_path "$path" || ok=1
  kept "$command" "$value" "$before" || ok=1
  return $ok
}

# The capabilities of the process that parses the file: none, in every set, with no way to gain
# any and under a seccomp filter. syscall_probe runs `set` under ptrace, prints each parser's
# fields of /proc/PID/status on a line of its own, and attacks every confined process from inside.
parser_confined() {
  local path=$1 before=$2 runner="" ok=0 out parser field
  [ "$path" = named ] && runner=$bin/drop_capabilities
  out=$($runner "$bin/syscall_probe" "$bin/Quillfen" set) || { echo "the probe failed"; ok=1; }
  parser=$(echo "$out" | grep '^parser [0-9]* Cap')
  echo "selinux-suite: $path: ${parser:-no parser line}"
  [ -n "$parser" ] || { echo "probe printed: $out"; ok=1; }
  for field in CapInh CapPrm CapEff CapBnd CapAmb; do
    [ -z "$(echo "$parser" | grep -v " $field=0000000000000000")" ] || { echo "$field is not empty"; ok=1; }
  done
  [ -z "$(echo "$parser" | grep -v ' NoNewPrivs=1')" ] || { echo "the parser may gain privileges"; ok=1; }
  [ -z "$(echo "$parser" | grep -v ' Seccomp=2')" ] || { echo "the parser has no seccomp filter"; ok=1; }
  echo "$out" | grep -qx "probe: 0 failures" || { echo "probe printed: $out"; ok=1; }
  kept "probe's set" true "$before" || ok=1
  return $ok
}

keeps_label() {
  local path=$1 before ok=0
  settings "$agent"
  before=$(attributes "$agent/conf/SystemDetails.json")
  command_keeps "$path" set "Machine Marked as Image" true "$before" || ok=1
  parser_confined "$path" "$before" || ok=1
  command_keeps "$path" reset "Machine Marked as Not Image" false "$before" || ok=1
  echo "selinux-suite: $path: kept $(label_of "$agent/conf/SystemDetails.json"), $(stat -c '%u:%g %a' "$agent/conf/SystemDetails.json")," \
    "$(getfattr -d -m - --absolute-names "$agent/conf/SystemDetails.json" | sed -n 's/=.*//p' | tr '\n' ' ')"
  return $ok
}

# A label the tool may not give the new file: the write-failure line, the original untouched (its
# bytes and attributes), no temporary name left, and the one denial, of that relabelling.
refused_label() {
  local path=$1 file=$locked/conf/SystemDetails.json bytes before ok=0 out avc others tries
  settings "$locked"
  bytes=$(cat "$file")
  before=$(attributes "$file")
  out=$(run_tool "$path" set)
  [ "$out" = "Unable to write the updated System Details File : $file" ] || { echo "printed: $out"; ok=1; }
  [ "$(cat "$file")" = "$bytes" ] || { echo "the file changed: $(cat "$file")"; ok=1; }
  [ "$(attributes "$file")" = "$before" ] || { echo "its attributes changed: $(attributes "$file")"; ok=1; }
  [ "$(ls -A "$locked/conf")" = "$(printf 'Other.json\nSystemDetails.json')" ] ||
    { echo "left: $(ls -A "$locked/conf")"; ok=1; }
  avc="" tries=0
  while [ $tries -lt 10 ]; do
    avc=$(printf '%s\n%s' "$avc" "$(denials)" | sed '/^$/d')
    echo "$avc" | grep -q "denied  *{ relabelto } .*tcontext=$locked_label" && break
    sleep 1
    tries=$((tries + 1))
  done
  echo "$avc" | grep -q "denied  *{ relabelto } .*tcontext=$locked_label" ||
    { echo "no relabelto denial in the log: $avc"; ok=1; }
  others=$(echo "$avc" | grep -v "denied  *{ relabelto } .*tcontext=$locked_label")
  [ -z "$others" ] || { echo "other denials: $others"; ok=1; }
  settings "$agent"
  return $ok
}

# The ground: SELinux enforcing with the policy loaded, the agent's files labelled as installed
# and restorecon content with them, and a new file in their folder labelled otherwise.
ground() {
  local ok=0 inherited changes avc
  [ "$(cat /sys/fs/selinux/enforce)" = 1 ] || { echo "SELinux is not enforcing"; ok=1; }
  echo "selinux-suite: $(cat /sys/fs/selinux/policyvers 2>/dev/null || echo '?') policy version," \
    "context $(cat /proc/self/attr/current | tr -d '\0')"
  [ "$(label_of "$agent/conf/SystemDetails.json")" = "$label" ] ||
    { echo "labelled $(label_of "$agent/conf/SystemDetails.json"), not $label"; ok=1; }
  touch "$agent/conf/new"
  inherited=$(label_of "$agent/conf/new")
  rm -f "$agent/conf/new"
  echo "selinux-suite: a new file in the folder gets $inherited"
  case $inherited in *:vornagent_data_t:*) echo "the folder gives its own label"; ok=1 ;; esac
  changes=$(relabels)
  [ -z "$changes" ] || { echo "restorecon would change: $changes"; ok=1; }
  avc=$(denials)
  [ -z "$avc" ] || { echo "denied while setting up: $avc"; ok=1; }
  return $ok
}

mount -t selinuxfs selinuxfs /sys/fs/selinux || failures=$((failures + 1))
# The agent's folder and its settings' folder both on ext4, as on an installed system: the
# guest's own root, an initramfs, takes no label but root_t.
mkdir -p /mnt/disk /opt /etc/vorn_agent
mount -t ext4 "$KERNEL_VM_DISK" /mnt/disk || failures=$((failures + 1))
mkdir -p /mnt/disk/opt /mnt/disk/etc-vorn_agent
mount -o bind /mnt/disk/opt /opt || failures=$((failures + 1))
mount -o bind /mnt/disk/etc-vorn_agent /etc/vorn_agent || failures=$((failures + 1))
make_agent "$agent"
make_agent "$locked"
settings "$agent"
# A label that no process may set once the policy is loaded is written before it, as a file
# keeps one from a policy that has since changed.
setfattr -n security.selinux -v "$locked_label" "$locked/conf/SystemDetails.json" ||
  failures=$((failures + 1))
step "policy loaded" load_policy
# As a package's installation labels its files.
restorecon -R -F /etc/vorn_agent "$agent" || failures=$((failures + 1))
dmesg -c | grep -E 'avc: +denied'
step "labelled, enforcing" ground
step "unnamed file keeps the label" keeps_label unnamed
step "named temporary keeps the label" keeps_label named
step "unnamed file: label refused" refused_label unnamed
step "named temporary: label refused" refused_label named
# What the audit thread had not printed when the last case looked.
late_denials() {
  sleep 2
  [ -z "$(denials)" ]
}
step "no late denial" late_denials
umount /etc/vorn_agent
umount /opt
umount /mnt/disk
echo "selinux-suite: $failures failed steps"
exit $failures
