#!/bin/bash
# Runs deploy/quillfen.yml, with the quillfen.fleet collection as ansible-galaxy builds and
# installs it, over SSH, with sudo as its become method, against a fleet of hosts on this machine,
# and checks each host's recap line, module result and file bytes after every run.
#
# Usage: tests/fleet_test.sh QUILLFEN_BINARY             the fleet test
#        tests/fleet_test.sh QUILLFEN_BINARY --bench N...  times `set` against N plain hosts
#
# Each host is an sshd of its own, on its own loopback address, in a mount namespace of its own
# where /etc is an overlay holding a login user who may become root with sudo and the host's
# agent settings; /opt (the agent), /home and /usr/local/sbin (the tool) are the host's own
# folders. The whole fleet lives in one private network, PID and mount namespace: the key, the
# host keys and every folder are on a tmpfs that vanishes with it, and when the test ends, even
# killed, the kernel ends every sshd and SSH master with it. The host's /etc never changes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "$1")
shift

if [[ -z ${QUILLFEN_FLEET_INSIDE:-} ]]; then
  [[ $EUID -eq 0 ]] || { echo "tests/fleet_test.sh: run as root (namespaces, sshd)" >&2; exit 1; }
  # --kill-child: if this process is killed, the namespace's first process is too, and with it
  # every process in the namespace.
  exec unshare --net --pid --fork --kill-child --mount --propagation private --mount-proc \
    env QUILLFEN_FLEET_INSIDE=1 "$0" "$binary" "$@"
fi

# The scratch tmpfs covers an empty folder of the machine's in this namespace alone, so that not
# even a folder is left behind if the test is killed.
scratch=
for folder in /srv /media /mnt; do
  if [[ -d $folder && $root/ != "$folder"/* && $binary != "$folder"/* ]]; then scratch=$folder; break; fi
done
[[ -n $scratch ]] || { echo "no folder to hold the fleet's tmpfs" >&2; exit 1; }
sshd_pids=()
cleanup() {
  local pid
  for pid in "${sshd_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount -l "$scratch" 2>/dev/null || true
}
trap cleanup EXIT
# As the namespace's first process the script would ignore these; end it, and the namespace.
trap 'exit 130' INT TERM
mount -t tmpfs -o mode=0700 quillfen-fleet "$scratch"
ip link set lo up

login_uid=64123   # the login user on every host
agent_uid=64124   # the agent's own user, who owns conf on the hostile hosts
ssh-keygen -q -t ed25519 -N '' -C quillfen-fleet-test -f "$scratch/key"
mkdir "$scratch/hosts" "$scratch/controller" "$scratch/play"

# The collection as its users get it: built, installed, and the play run from elsewhere than
# beside the source, so that it finds the installed copy alone.
ansible-galaxy collection build --output-path "$scratch" \
  "$root/deploy/collections/ansible_collections/quillfen/fleet" > "$scratch/log" 2>&1 ||
  { cat "$scratch/log"; exit 1; }
ansible-galaxy collection install -p "$scratch/collections" "$scratch"/quillfen-fleet-*.tar.gz \
  > "$scratch/log" 2>&1 || { cat "$scratch/log"; exit 1; }
cp "$root/deploy/quillfen.yml" "$scratch/play/quillfen.yml"
play_file=$scratch/play/quillfen.yml
: > "$scratch/known_hosts"

original='{
    "HostName": "build-17",
    "OsName": "Debian GNU/Linux 12 (bookworm)",
    "IsImagedComputer": "false",
    "Notes": "<lab & staging>"
}'
# The same members in the tool's fixed layout, marked and unmarked.
layout() {
  printf '{\n"HostName": "build-17",\n"IsImagedComputer": "%s",\n' "$1"
  printf '"Notes": "\\u003clab \\u0026 staging\\u003e",\n"OsName": "Debian GNU/Linux 12 (bookworm)"\n}'
}
corrupted='{"IsImagedComputer": false}'
deep="{\"IsImagedComputer\": $(printf '[%.0s' {1..5000})$(printf ']%.0s' {1..5000})}"
secret='{"IsImagedComputer": "root-only-secret"}'
# What the host with two settings files holds in the folder the second names: another agent's
# file, marked.
other=$(layout true | sed 's/build-17/build-99/')

# make_host NAME ADDRESS KIND: lays out a host's folders, its agent as KIND says, and starts
# its sshd. KIND: normal, marked (already marked by the tool), noagent, corrupted, nodir (the
# settings name a folder that does not exist), third (settings at the third location only),
# fifo and zero (the agent's user put a FIFO, or a link to /dev/zero, as the file), nopython (a
# normal agent, but no Python for Ansible's modules), linked (the file is root's link to
# details.json beside it, which the tool follows and the play does not), settingsfifo and
# settingszero (the settings file is in the agent's user's folder, reached through root's link at
# /etc/vorn_agent, and that user swapped it for a FIFO, or a link to /dev/zero), twosettings
# (settings at the first and second locations, naming different folders: the tool uses the
# first; the second's folder holds another agent's file, marked). What the agent's user can do to
# a module that reads the files itself, each refused by the tool: deep (the mark's member nested
# 5000 deep), nulpath (its settings file, behind root's link, names a folder with a NUL byte in
# DIRECTORY_PATH) and secretlink (its conf is its link to root's 0700 folder, which holds root's
# 0600 file with a member no one else may read).
make_host() {
  local name=$1 address=$2 kind=$3 h=$scratch/hosts/$1 settings
  mkdir -p "$h/upper/sudoers.d" "$h/work" "$h/opt" "$h/home/fleet/.ssh" "$h/sbin"
  cp -p /etc/passwd /etc/group /etc/shadow "$h/upper/"
  echo "fleet:x:$login_uid:$login_uid::/home/fleet:/bin/sh" >> "$h/upper/passwd"
  echo "fleet:x:$login_uid:" >> "$h/upper/group"
  echo "fleet:*:19000:0:99999:7:::" >> "$h/upper/shadow"
  echo "fleet ALL=(root) NOPASSWD: ALL" > "$h/upper/sudoers.d/quillfen-fleet"
  chmod 0440 "$h/upper/sudoers.d/quillfen-fleet"
  cp "$scratch/key.pub" "$h/home/fleet/.ssh/authorized_keys"
  chown -R "$login_uid:$login_uid" "$h/home/fleet"
  chmod 0700 "$h/home/fleet/.ssh"
  install -m 0755 "$binary" "$h/sbin/Quillfen"

  settings=$h/upper/vorn_agent/vornagentsettings.json
  [[ $kind == third ]] && settings=$h/upper/marrowgateagent/mgagentsettings.json
  if [[ $kind == settingsfifo || $kind == settingszero || $kind == nulpath ]]; then
    mkdir -p "$h/opt/vorn_agent/etc"
    ln -s /opt/vorn_agent/etc "$h/upper/vorn_agent"
    settings=$h/opt/vorn_agent/etc/vornagentsettings.json
  fi
  if [[ $kind == twosettings ]]; then
    mkdir -p "$h/upper/brimvale/vorn_agent" "$h/opt/other_agent/conf"
    printf '{"DIRECTORY_PATH": "/opt/other_agent"}\n' > "$h/upper/brimvale/vorn_agent/vornagentsettings.json"
    printf '%s' "$other" > "$h/opt/other_agent/conf/SystemDetails.json"
  fi
  if [[ $kind != noagent ]]; then
    mkdir -p "$(dirname "$settings")"
    local directory=/opt/vorn_agent
    [[ $kind == nodir ]] && directory=/opt/missing
    [[ $kind == nulpath ]] && directory='/opt/vorn_agent\u0000'
    printf '{\n    "DIRECTORY_PATH": "%s",\n    "AGENT_VERSION": "7.4.1"\n}\n' "$directory" > "$settings"
    [[ $kind != nulpath ]] || chown -R "$agent_uid:$agent_uid" "$h/opt/vorn_agent"
  fi
  if [[ $kind != noagent && $kind != nodir ]]; then
    mkdir -p "$h/opt/vorn_agent/conf"
    local details=$h/opt/vorn_agent/conf/SystemDetails.json
    case $kind in
      normal | third | nopython | settingsfifo | settingszero | twosettings | nulpath)
        printf '%s\n' "$original" > "$details" ;;
      linked)
        printf '%s\n' "$original" > "$h/opt/vorn_agent/conf/details.json"
        ln -s details.json "$details" ;;
      marked) layout true > "$details" ;;
      corrupted) printf '%s' "$corrupted" > "$details" ;;
      deep) printf '%s' "$deep" > "$details" ;;
      secretlink)
        rm -r "$h/opt/vorn_agent/conf"
        mkdir -m 0700 "$h/opt/secret"
        printf '%s' "$secret" > "$h/opt/secret/SystemDetails.json"
        chmod 0600 "$h/opt/secret/SystemDetails.json"
        ln -s /opt/secret "$h/opt/vorn_agent/conf"
        chown -h "$agent_uid:$agent_uid" "$h/opt/vorn_agent" "$h/opt/vorn_agent/conf" ;;
      fifo) mkfifo "$details" ;;
      zero) ln -s /dev/zero "$details" ;;
    esac
    if [[ $kind == fifo || $kind == zero ]]; then
      chown -h "$agent_uid:$agent_uid" "$h/opt/vorn_agent/conf" "$details"
    fi
  fi
  # The agent's user swaps its settings file, written as a normal one above, for a FIFO or a link.
  if [[ $kind == settingsfifo || $kind == settingszero ]]; then
    rm "$settings"
    if [[ $kind == settingsfifo ]]; then mkfifo "$settings"; else ln -s /dev/zero "$settings"; fi
    chown -h "$agent_uid:$agent_uid" "$h/opt/vorn_agent/etc" "$settings"
  fi

  [[ $kind != nopython ]] || : > "$h/nopython"
  ssh-keygen -q -t ed25519 -N '' -f "$h/hostkey"
  echo "$address $(cut -d' ' -f1,2 "$h/hostkey.pub")" >> "$scratch/known_hosts"
  cat > "$h/sshd_config" <<EOF
ListenAddress $address:22
HostKey $h/hostkey
PidFile none
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers fleet
Subsystem sftp internal-sftp
LogLevel ERROR
EOF
  unshare --mount --propagation private sh -ec '
    h=$1
    mount -t overlay quillfen-fleet-etc -o "lowerdir=/etc,upperdir=$h/upper,workdir=$h/work" /etc
    mount --bind "$h/opt" /opt
    mount --bind "$h/home" /home
    mount --bind "$h/sbin" /usr/local/sbin
    mount -t tmpfs quillfen-fleet-run /run
    if [ -e "$h/nopython" ]; then mount --bind /dev/null "$(readlink -f /usr/bin/python3)"; fi
    mkdir -m 0755 /run/sshd
    exec /usr/sbin/sshd -D -e -f "$h/sshd_config"' sh "$h" 2> "$h/sshd.log" &
  sshd_pids+=($!)
  printf '%s ansible_host=%s\n' "$name" "$address" >> "$scratch/hosts.ini"
}

# Waits until every host's sshd listens.
wait_for_hosts() {
  local address tries
  for address in "$@"; do
    for ((tries = 0; ; tries++)); do
      if (exec 3<> "/dev/tcp/$address/22") 2>/dev/null; then break; fi
      ((tries < 100)) || { echo "sshd on $address never listened"; exit 1; }
      sleep 0.1
    done
  done
}

# configure_ansible FORKS [NAME]: the inventory of every host made so far, and Ansible's
# settings, with SSH's control sockets in a folder of that NAME (FORKS if none).
configure_ansible() {
  local forks=$1 control=$scratch/cp-${2:-$1}
  mkdir -p "$control"
  { cat "$scratch/hosts.ini"; cat <<EOF

[all:vars]
ansible_user=fleet
ansible_ssh_private_key_file=$scratch/key
ansible_python_interpreter=/usr/bin/python3
EOF
  } > "$scratch/inventory"
  cat > "$scratch/ansible.cfg" <<EOF
[defaults]
inventory = $scratch/inventory
forks = $forks
host_key_checking = True
timeout = 10
retry_files_enabled = False
nocolor = True
[ssh_connection]
pipelining = True
control_path_dir = $control
ssh_args = -o ControlMaster=auto -o ControlPersist=60s -o UserKnownHostsFile=$scratch/known_hosts -o StrictHostKeyChecking=yes
EOF
  export ANSIBLE_CONFIG=$scratch/ansible.cfg HOME=$scratch/controller
  export ANSIBLE_COLLECTIONS_PATH=$scratch/collections
  export ANSIBLE_LOCAL_TEMP=$scratch/controller/tmp
}

# ---------------------------------------------------------------------------------------------
if [[ ${1:-} == --bench ]]; then
  shift
  # timed LABEL COMMAND...: runs COMMAND, prints its wall time and the controller's processor
  # time, and keeps both for the ratios. The controller's time is that of the command, its forks
  # and their ssh clients (reaped by the measuring process), and of every SSH master
  # (ControlPersist) while the command ran, read from /proc: the masters outlive the command, and
  # one that ends later is reaped by this script, outside any measurement.
  cat > "$scratch/timed.py" <<'PYTHON'
import os, resource, subprocess, sys, time

def masters():
    """Processor seconds so far of each SSH master, by process id."""
    found = {}
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open('/proc/%s/cmdline' % pid, 'rb') as f:
                title = f.read()
            with open('/proc/%s/stat' % pid) as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        # A master names itself by its control socket.
        if not (title.startswith(b'ssh: ') and b'[mux]' in title):
            continue
        found[pid] = (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')
    return found

log, argv = sys.argv[1], sys.argv[2:]
before, start = masters(), time.monotonic()
with open(log, 'wb') as out:
    status = subprocess.call(argv, stdout=out, stderr=subprocess.STDOUT)
wall = time.monotonic() - start
after = masters()
children = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = children.ru_utime + children.ru_stime + sum(t - before.get(pid, 0) for pid, t in after.items())
print('%.2f %.2f' % (wall, cpu))
sys.exit(status)
PYTHON
  timed() {
    local label=$1 measured
    shift
    measured=$(python3 "$scratch/timed.py" "$scratch/log" "$@") || { cat "$scratch/log"; exit 1; }
    read -r "wall[$label]" "cpu[$label]" <<< "$measured"
    printf '  %-10s %7.2f s wall %7.2f s controller CPU' "$label" "${wall[$label]}" "${cpu[$label]}"
    if [[ $label != ping ]]; then
      awk -v w="${wall[$label]}" -v c="${cpu[$label]}" -v pw="${wall[ping]}" -v pc="${cpu[ping]}" \
        'BEGIN { printf "   %.2fx and %.2fx of ping", w / pw, c / pc }'
    fi
    echo
  }
  # close_masters: ends every SSH master of the runs so far (ssh -O exit on each control socket),
  # so that the next run connects anew and no master of an earlier run works during it.
  close_masters() {
    local socket
    for socket in "$scratch"/cp-*/*; do
      [[ -S $socket ]] && ssh -o ControlPath="$socket" -O exit fleet@127.0.0.1 2>/dev/null || true
    done
  }
  # expect_recaps CHANGED: every host must have done the work timed, in one task.
  expect_recaps() {
    awk -v want="$1" -v size="$size" '
      $1 ~ /^host/ && $3 == "ok=1" && $4 == "changed=" want && $5 == "unreachable=0" && $6 == "failed=0" { n++ }
      END { if (n != size) { print "bench: " n " of " size " hosts as expected"; exit 1 } }' \
      "$scratch/log" || { cat "$scratch/log"; exit 1; }
  }
  # The tool's own run on each host, as the module measured it (its "delta"), on average.
  tool_time() {
    grep -oE '"delta": "0:00:[0-9.]+"' "$scratch/log" |
      awk -F'[:"]' '{ total += $(NF-1); n++ } END { printf "%.1f ms on %d hosts", 1000 * total / n, n }'
  }
  restore() {
    for host in "$scratch/hosts"/*; do
      printf '%s\n' "$original" > "$host/opt/vorn_agent/conf/SystemDetails.json"
    done
  }
  declare -A wall cpu
  # Thirty-two new SSH connections and sudo at once can take longer than the fleet test's 10 s
  # on two crowded cores; a slow connection is what is being timed here, not a fault.
  export ANSIBLE_TIMEOUT=60
  n=0
  for size in "$@"; do
    # Grow the fleet to SIZE plain hosts, then time, side by side: one module on every host
    # (ping, with sudo: the engine's SSH, sudo and Python alone), `set` the first time, so every
    # host changes, and `set` again, so none does. Each twice: cold, every SSH connection new
    # (as a fleet's first run), and warm, every host's SSH master already up (ControlPersist, as
    # a run soon after another).
    addresses=()
    while ((n < size)); do
      n=$((n + 1))
      make_host "host$n" "127.0.2.$n" normal
      addresses+=("127.0.2.$n")
    done
    wait_for_hosts "${addresses[@]}"
    forks=$((size < ${QUILLFEN_FLEET_FORKS:-32} ? size : ${QUILLFEN_FLEET_FORKS:-32}))
    set_play=(ansible-playbook -v "$play_file" -e quillfen_binary=/usr/local/sbin/Quillfen)
    # The hosts' first sudo and Python runs on this machine cost more than any later: untimed.
    configure_ansible "$forks" "$size-first"
    ansible all -b -m ansible.builtin.ping > "$scratch/log" 2>&1 || { cat "$scratch/log"; exit 1; }
    for connections in cold warm; do
      echo "hosts $size forks $forks, $connections connections:"
      round=0
      # A control folder of its own per timed run makes every connection new.
      fresh() {
        round=$((round + 1))
        [[ $connections == warm ]] || { close_masters; configure_ansible "$forks" "$size-$round"; }
      }
      configure_ansible "$forks" "$size-warm"
      if [[ $connections == warm ]]; then
        ansible all -b -m ansible.builtin.ping > "$scratch/log" 2>&1 || { cat "$scratch/log"; exit 1; }
      fi
      fresh; timed ping ansible all -b -m ansible.builtin.ping
      restore
      fresh; timed set "${set_play[@]}"; expect_recaps 1
      echo "    the tool: $(tool_time)"
      fresh; timed 'set again' "${set_play[@]}"; expect_recaps 0
      echo "    the tool: $(tool_time)"
    done
  done
  exit 0
fi

# ---------------------------------------------------------------------------------------------
hosts=(normal marked noagent corrupted nodir third fifo zero nopython linked settingsfifo
       settingszero twosettings deep nulpath secretlink)
i=0
addresses=()
for name in "${hosts[@]}"; do
  i=$((i + 1))
  make_host "$name" "127.0.1.$i" "$name"
  addresses+=("127.0.1.$i")
done
# Nothing listens there.
printf '%s ansible_host=%s\n' unreachable 127.0.1.250 >> "$scratch/hosts.ini"
wait_for_hosts "${addresses[@]}"
configure_ansible 17
failures=0

details_of() { printf '%s' "$scratch/hosts/$1/opt/vorn_agent/conf/SystemDetails.json"; }

# play STATUS ARGS... -- EXPECTED: runs the playbook with ARGS (under a time limit: nothing may
# hang it) and checks its exit status and every host's recap line against EXPECTED, lines of
# "host ok changed unreachable failed skipped". The module's results stay in $scratch/log.
play() {
  local want_status=$1 args=() status=0 host want got start=$SECONDS
  shift
  while [[ $1 != -- ]]; do args+=("$1"); shift; done
  shift
  timeout 240 ansible-playbook -v "$play_file" \
    -e quillfen_binary=/usr/local/sbin/Quillfen "${args[@]}" > "$scratch/log" 2>&1 || status=$?
  if ((status == 124)); then
    echo "FAIL: ${args[*]}: the play did not end within 240 s"; failures=$((failures + 1))
  fi
  local bad=0
  if ((status != want_status)); then
    echo "FAIL: ${args[*]}: ansible-playbook ended with status $status, not $want_status"
    bad=1
  fi
  while read -r host want; do
    [[ -n $host ]] || continue
    got=$(sed -nE "s/^$host +: ok=([0-9]+) +changed=([0-9]+) +unreachable=([0-9]+) +failed=([0-9]+) +skipped=([0-9]+) +rescued=0 +ignored=0 *$/\\1 \\2 \\3 \\4 \\5/p" "$scratch/log")
    # A host may have more than one right recap, separated by "|".
    if [[ "|$want|" != *"|$got|"* ]]; then
      echo "FAIL: ${args[*]}: $host: wanted ok changed unreachable failed skipped = [$want], got [$got]"
      bad=1
    fi
  done <<< "$1"
  if ((bad)); then
    failures=$((failures + 1)); sed 's/^/    /' "$scratch/log"
  else
    echo "ok: ${args[*]}: every host's recap as expected (status $status, $((SECONDS - start)) s)"
  fi
}

# expect_results STEP: checks each host's module result in the last play's log against Python
# expressions of r (the result) and A, B (the twosettings host's two system details files), one
# "host expression" a line on standard input.
cat > "$scratch/expect_results.py" <<'PYTHON'
import json, re, sys
step, log = sys.argv[1], open(sys.argv[2]).read()
A, B = '/opt/vorn_agent/conf/SystemDetails.json', '/opt/other_agent/conf/SystemDetails.json'
bad = checked = 0
for line in sys.stdin.read().strip().splitlines():
    host, expression = line.split(None, 1)
    found = re.search(r'^(?:ok|changed|fatal): \[%s\](?:: FAILED!|: UNREACHABLE!)? => (\{.*\})$' % host,
                      log, re.M)
    r = json.loads(found.group(1)) if found else None
    checked += 1
    if r is None or not eval(expression):
        bad = 1
        print('FAIL: %s: %s: not %s; the result: %s' % (step, host, expression, r))
if not checked:
    sys.exit('FAIL: %s: no result to check' % step)
sys.exit(bad)
PYTHON
expect_results() { python3 "$scratch/expect_results.py" "$1" "$scratch/log" || failures=$((failures + 1)); }

# expect_files STEP MARK: every host's files after a run. MARK is the value the tool wrote
# last on the hosts where it succeeds; "original" for none yet.
expect_files() {
  local step=$1 mark=$2 name want
  for name in normal marked third nopython settingsfifo settingszero twosettings; do
    if [[ $name == nopython || $name == settings* || ($mark == original && $name != marked) ]]; then
      want=$original$'\n'
    elif [[ $mark == original ]]; then want=$(layout true)
    else want=$(layout "$mark"); fi
    if [[ $(cat "$(details_of "$name")"; echo x) != "${want}x" ]]; then
      echo "FAIL: $step: $name holds:"; cat "$(details_of "$name")"; echo; failures=$((failures + 1))
    fi
  done
  # The folder the second settings file names is never the tool's.
  [[ $(cat "$scratch/hosts/twosettings/opt/other_agent/conf/SystemDetails.json") == "$other" ]] ||
    { echo "FAIL: $step: twosettings: the second settings file's folder changed"; failures=$((failures + 1)); }
  # The link stays a link; the tool writes the file it leads to.
  if [[ $mark == original ]]; then want=$original$'\n'; else want=$(layout "$mark"); fi
  [[ -L $(details_of linked) && $(cat "$(details_of linked)"; echo x) == "${want}x" ]] ||
    { echo "FAIL: $step: linked: the link or the file it leads to is wrong"; failures=$((failures + 1)); }
  [[ $(cat "$(details_of corrupted)") == "$corrupted" && $(cat "$(details_of deep)") == "$deep" &&
     $(cat "$(details_of nulpath)") == "$original" &&
     $(cat "$scratch/hosts/secretlink/opt/secret/SystemDetails.json") == "$secret" ]] ||
    { echo "FAIL: $step: a file the tool refuses changed"; failures=$((failures + 1)); }
  # What only root may read never reaches the controller, in a result or a diff.
  ! grep -qF root-only-secret "$scratch/log" ||
    { echo "FAIL: $step: the root-only file's member is in the play's output"; failures=$((failures + 1)); }
  ! grep -qE '^fatal: \[(deep|nulpath|secretlink)\].*(MODULE FAILURE|Traceback)' "$scratch/log" ||
    { echo "FAIL: $step: the module failed on what a file holds"; failures=$((failures + 1)); }
  [[ -p $(details_of fifo) && $(stat -c %u "$(details_of fifo)") == "$agent_uid" ]] ||
    { echo "FAIL: $step: the FIFO was replaced"; failures=$((failures + 1)); }
  [[ -L $(details_of zero) && $(readlink "$(details_of zero)") == /dev/zero ]] ||
    { echo "FAIL: $step: the link to /dev/zero was replaced"; failures=$((failures + 1)); }
  local settings=$scratch/hosts/settingsfifo/opt/vorn_agent/etc/vornagentsettings.json
  [[ -p $settings && $(stat -c %u "$settings") == "$agent_uid" ]] ||
    { echo "FAIL: $step: the settings FIFO was replaced"; failures=$((failures + 1)); }
  settings=$scratch/hosts/settingszero/opt/vorn_agent/etc/vornagentsettings.json
  [[ -L $settings && $(readlink "$settings") == /dev/zero ]] ||
    { echo "FAIL: $step: the settings link to /dev/zero was replaced"; failures=$((failures + 1)); }
  # Nothing else appeared in any agent's folder, and no agent where there was none.
  for name in "${hosts[@]}"; do
    local listing
    listing=$(cd "$scratch/hosts/$name/opt" && find . -mindepth 1 | sort | tr '\n' ' ')
    case $name in
      noagent | nodir) want='' ;;
      linked) want='./vorn_agent ./vorn_agent/conf ./vorn_agent/conf/SystemDetails.json ./vorn_agent/conf/details.json ' ;;
      secretlink) want='./secret ./secret/SystemDetails.json ./vorn_agent ./vorn_agent/conf ' ;;
      settingsfifo | settingszero | nulpath) want='./vorn_agent ./vorn_agent/conf ./vorn_agent/conf/SystemDetails.json ./vorn_agent/etc ./vorn_agent/etc/vornagentsettings.json ' ;;
      twosettings) want='./other_agent ./other_agent/conf ./other_agent/conf/SystemDetails.json ./vorn_agent ./vorn_agent/conf ./vorn_agent/conf/SystemDetails.json ' ;;
      *) want='./vorn_agent ./vorn_agent/conf ./vorn_agent/conf/SystemDetails.json ' ;;
    esac
    [[ $listing == "$want" ]] ||
      { echo "FAIL: $step: $name's /opt holds [$listing]"; failures=$((failures + 1)); }
  done
}

# What every real run's results hold, whatever the command: the tool's lines where it ran and
# failed, the looks that kept the module from reading what is not a regular file (the settings
# FIFO and the settings link to /dev/zero are never read, the details FIFO neither, the details
# link is not followed), and no Python named as the reason where there is none.
unreadable_settings="['Unable to determine Agent Installed Directory.', 'Make sure agent is installed, before proceeding.']"
failing_results="
noagent r['stdout_lines'] == $unreadable_settings and [s['state'] for s in r['settings']] == ['missing'] * 3
corrupted r['stdout_lines'] == ['Corrupted System Details File : /opt/vorn_agent/conf/SystemDetails.json']
nodir r['details'][0]['before']['state'] == 'missing' and r['stdout_lines'][0] == 'Unable to read the System Details : /opt/missing/conf/SystemDetails.json'
fifo r['details'][0]['before']['state'] == r['details'][0]['after']['state'] == 'not a regular file' and r['stdout_lines'][0].startswith('Unable to read the System Details')
zero r['details'][0]['before']['state'] == 'behind a link the tool does not follow' and r['stdout_lines'][0].startswith('Unable to read the System Details')
secretlink r['details'][0]['before']['state'] == 'behind a link the tool does not follow' and r['stdout_lines'][0].startswith('Unable to read the System Details')
deep r['details'][0]['before']['state'] == 'read' and r['stdout_lines'] == ['Corrupted System Details File : /opt/vorn_agent/conf/SystemDetails.json']
nulpath r['details'][0]['before']['state'].startswith('named with a NUL byte') and r['stdout_lines'][0].startswith('Unable to read the System Details')
settingsfifo r['settings'][0]['state'] == 'not a regular file' and r['stdout_lines'] == $unreadable_settings and not r['changed']
settingszero r['settings'][0]['state'] == 'behind a link the tool does not follow' and r['stdout_lines'] == $unreadable_settings and not r['changed']
nopython 'Broken pipe' in r['msg'] if r.get('unreachable') else '/usr/bin/python3' in r['module_stderr'] + r['msg'] or '/usr/bin/python3' in r.get('module_stdout', '')"

# Recaps: ok changed unreachable failed skipped. One task, one module run per host: ok where the
# tool printed its success line, failed where it did not or the module could not run (no
# Python), unreachable where SSH could not reach the host. With pipelining, a host without Python
# can also end unreachable: its shell gives up on the missing interpreter and closes the
# connection while Ansible is still sending the module ("Broken pipe"), which Ansible reports as
# unreachable; which of the two comes first is a race. Where the file is root's link, the module
# follows it as the tool does and compares the bytes it leads to.
expect_files before original
play 4 -e quillfen_command=set -- "
normal 1 1 0 0 0
marked 1 0 0 0 0
noagent 0 0 0 1 0
corrupted 0 0 0 1 0
nodir 0 0 0 1 0
third 1 1 0 0 0
fifo 0 0 0 1 0
zero 0 0 0 1 0
nopython 0 0 0 1 0|0 0 1 0 0
linked 1 1 0 0 0
settingsfifo 0 0 0 1 0
settingszero 0 0 0 1 0
twosettings 1 1 0 0 0
deep 0 0 0 1 0
nulpath 0 0 0 1 0
secretlink 0 0 0 1 0
unreachable 0 0 1 0 0"
expect_results set <<< "$failing_results
normal r['stdout_lines'] == ['Machine Marked as Image'] and r['details'][0]['changed']
marked r['stdout_lines'] == ['Machine Marked as Image'] and not r['details'][0]['changed']
third r['settings'][2]['details'] == '/opt/vorn_agent/conf/SystemDetails.json' and r['changed']
twosettings [(d['path'], d['changed']) for d in r['details']] == [(A, True), (B, False)]"
expect_files 'set' true

play 4 -e quillfen_command=set -- "
normal 1 0 0 0 0
marked 1 0 0 0 0
noagent 0 0 0 1 0
corrupted 0 0 0 1 0
nodir 0 0 0 1 0
third 1 0 0 0 0
fifo 0 0 0 1 0
zero 0 0 0 1 0
nopython 0 0 0 1 0|0 0 1 0 0
linked 1 0 0 0 0
settingsfifo 0 0 0 1 0
settingszero 0 0 0 1 0
twosettings 1 0 0 0 0
deep 0 0 0 1 0
nulpath 0 0 0 1 0
secretlink 0 0 0 1 0
unreachable 0 0 1 0 0"
expect_results 'set again' <<< "$failing_results
twosettings [(d['path'], d['changed']) for d in r['details']] == [(A, False), (B, False)]
linked r['details'][0]['after']['state'] == 'read' and not r['changed']"
expect_files 'set again' true

play 4 -e quillfen_command=reset --diff -- "
normal 1 1 0 0 0
marked 1 1 0 0 0
noagent 0 0 0 1 0
corrupted 0 0 0 1 0
nodir 0 0 0 1 0
third 1 1 0 0 0
fifo 0 0 0 1 0
zero 0 0 0 1 0
nopython 0 0 0 1 0|0 0 1 0 0
linked 1 1 0 0 0
settingsfifo 0 0 0 1 0
settingszero 0 0 0 1 0
twosettings 1 1 0 0 0
deep 0 0 0 1 0
nulpath 0 0 0 1 0
secretlink 0 0 0 1 0
unreachable 0 0 1 0 0"
expect_results reset <<< "$failing_results
normal r['stdout_lines'] == ['Machine Marked as Not Image']
twosettings [(d['path'], d['changed']) for d in r['details']] == [(A, True), (B, False)]"
# The diff shows the member's value before and after, for the file that changed alone.
grep -qxF -- '-"IsImagedComputer": "true"' "$scratch/log" && grep -qxF -- '+"IsImagedComputer": "false"' "$scratch/log" &&
  ! grep -qF -- '+++ after: /opt/other_agent' "$scratch/log" ||
  { echo "FAIL: reset --diff: the member's values before and after are not shown as they should be"; failures=$((failures + 1)); }
expect_files 'reset' false

# Check mode runs nothing on a host but the module's looks: Quillfen has no dry run, so the
# module predicts from each host's file as it is whether the mark would change, and fails none
# but the host without Python. With a host unreachable, ansible-playbook ends with status 4
# (unreachable) rather than 2 (failed). The host with two settings files is predicted from the
# first one's folder, which holds false, not the second's, which holds true.
play 4 -e quillfen_command=set --check --diff -- "
normal 1 1 0 0 0
marked 1 1 0 0 0
noagent 1 0 0 0 0
corrupted 1 0 0 0 0
nodir 1 0 0 0 0
third 1 1 0 0 0
fifo 1 0 0 0 0
zero 1 0 0 0 0
nopython 0 0 0 1 0|0 0 1 0 0
linked 1 1 0 0 0
settingsfifo 1 0 0 0 0
settingszero 1 0 0 0 0
twosettings 1 1 0 0 0
deep 1 0 0 0 0
nulpath 1 0 0 0 0
secretlink 1 0 0 0 0
unreachable 0 0 1 0 0"
expect_results 'set --check' <<< "
normal r['stdout_lines'] == [] and 'prediction' in r['msg']
settingsfifo r['settings'][0]['state'] == 'not a regular file'
twosettings r['msg'].endswith('the mark would change to true')
deep r['msg'].endswith('the tool would refuse the file: a run would fail')
nulpath 'NUL byte' in r['msg']
secretlink 'a link the tool does not follow' in r['msg'] and r['details'][0]['before'] == {'state': 'behind a link the tool does not follow'}"
grep -qF -- '+++ after: /opt/vorn_agent/conf/SystemDetails.json' "$scratch/log" &&
  ! grep -qF -- '/opt/other_agent/conf/SystemDetails.json' <(grep -E '^(\+\+\+|---) ' "$scratch/log") ||
  { echo "FAIL: set --check --diff: the predicted diff is not the first settings file's folder's"; failures=$((failures + 1)); }
expect_files 'set --check' false

echo "fleet test: $((failures == 0 ? 1 : 0)) passed, $((failures > 0 ? 1 : 0)) failed"
exit $((failures > 0))
