#!/bin/bash
# Runs deploy/quillfen.yml over SSH, with sudo as its become method, against a fleet of hosts
# on this machine, and checks each host's recap line and file bytes after every run.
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
mkdir "$scratch/hosts" "$scratch/controller"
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

# make_host NAME ADDRESS KIND: lays out a host's folders, its agent as KIND says, and starts
# its sshd. KIND: normal, marked (already marked by the tool), noagent, corrupted, nodir (the
# settings name a folder that does not exist), third (settings at the third location only),
# fifo and zero (the agent's user put a FIFO, or a link to /dev/zero, as the file), nopython (a
# normal agent, but no Python for Ansible's modules), linked (the file is root's link to
# details.json beside it, which the tool follows and the play does not).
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
  if [[ $kind != noagent ]]; then
    mkdir -p "$(dirname "$settings")"
    local directory=/opt/vorn_agent
    [[ $kind == nodir ]] && directory=/opt/missing
    printf '{\n    "DIRECTORY_PATH": "%s",\n    "AGENT_VERSION": "7.4.1"\n}\n' "$directory" > "$settings"
  fi
  if [[ $kind != noagent && $kind != nodir ]]; then
    mkdir -p "$h/opt/vorn_agent/conf"
    local details=$h/opt/vorn_agent/conf/SystemDetails.json
    case $kind in
      normal | third | nopython) printf '%s\n' "$original" > "$details" ;;
      linked)
        printf '%s\n' "$original" > "$h/opt/vorn_agent/conf/details.json"
        ln -s details.json "$details" ;;
      marked) layout true > "$details" ;;
      corrupted) printf '%s' "$corrupted" > "$details" ;;
      fifo) mkfifo "$details" ;;
      zero) ln -s /dev/zero "$details" ;;
    esac
    if [[ $kind == fifo || $kind == zero ]]; then
      chown -h "$agent_uid:$agent_uid" "$h/opt/vorn_agent/conf" "$details"
    fi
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

# configure_ansible FORKS: the inventory of every host made so far, and Ansible's settings.
configure_ansible() {
  local forks=$1
  mkdir -p "$scratch/cp-$forks"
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
control_path_dir = $scratch/cp-$forks
ssh_args = -o ControlMaster=auto -o ControlPersist=60s -o UserKnownHostsFile=$scratch/known_hosts -o StrictHostKeyChecking=yes
EOF
  export ANSIBLE_CONFIG=$scratch/ansible.cfg HOME=$scratch/controller
  export ANSIBLE_LOCAL_TEMP=$scratch/controller/tmp
}

# ---------------------------------------------------------------------------------------------
if [[ ${1:-} == --bench ]]; then
  shift
  # elapsed START: seconds since START, from date +%s.%N.
  elapsed() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }'; }
  n=0
  for size in "$@"; do
    # Grow the fleet to SIZE plain hosts, restore every file, then time: one module on every
    # host (ping, with sudo: the engine's SSH, sudo and Python alone); `set` the first time, so
    # every host changes; `set` again, so none does.
    addresses=()
    while ((n < size)); do
      n=$((n + 1))
      make_host "host$n" "127.0.2.$n" normal
      addresses+=("127.0.2.$n")
    done
    wait_for_hosts "${addresses[@]}"
    forks=$((size < ${QUILLFEN_FLEET_FORKS:-32} ? size : ${QUILLFEN_FLEET_FORKS:-32}))
    configure_ansible "$forks"
    for host in "$scratch/hosts"/*; do
      printf '%s\n' "$original" > "$host/opt/vorn_agent/conf/SystemDetails.json"
    done
    start=$(date +%s.%N)
    ansible all -b -m ansible.builtin.ping > "$scratch/log" 2>&1 || { cat "$scratch/log"; exit 1; }
    echo "hosts $size forks $forks: ping (one module): $(elapsed "$start") s"
    for run in first again; do
      want=$([[ $run == first ]] && echo 1 || echo 0)
      start=$(date +%s.%N)
      # The controller's processor time: ansible-playbook, its forks and their ssh clients.
      TIMEFORMAT='%U %S'
      { time ANSIBLE_LOG_PATH=$scratch/timed.log ansible-playbook -v "$root/deploy/quillfen.yml" \
        -e quillfen_binary=/usr/local/sbin/Quillfen > "$scratch/log" 2>&1; } 2> "$scratch/cpu" ||
        { cat "$scratch/log"; exit 1; }
      took=$(elapsed "$start")
      controller=$(awk '{ printf "%.2f", $1 + $2 }' "$scratch/cpu")
      # Every host must have done the work timed.
      awk -v want="$want" -v size="$size" '
        $1 ~ /^host/ && $3 == "ok=6" && $4 == "changed=" want && $5 == "unreachable=0" && $6 == "failed=0" { n++ }
        END { if (n != size) { print "bench: " n " of " size " hosts as expected"; exit 1 } }' \
        "$scratch/log" || { cat "$scratch/log"; exit 1; }
      # Each task's share, from the log's time stamps; and the tool's own run, as the command
      # module measured it on each host (its "delta"), on average.
      tasks=$(awk -F' [|] ' '
        function secs(line) { split(substr(line, 12, 12), t, /[:,]/); return t[1] * 3600 + t[2] * 60 + t[3] + t[4] / 1000 }
        /[|] (TASK \[|PLAY RECAP)/ { now = secs($0); if (name != "") printf "%s %.2f s; ", name, now - last; name = $2; last = now }' \
        "$scratch/timed.log" | sed -E 's/TASK \[([^]]*)\][ *]*/\1:/g')
      tool=$(grep -oE '"delta": "0:00:[0-9.]+"' "$scratch/log" |
        awk -F'[:"]' '{ total += $(NF-1); n++ } END { printf "%.1f ms on %d hosts", 1000 * total / n, n }')
      rm "$scratch/timed.log"
      awk -v t="$took" -v n="$size" -v f="$forks" -v r="$run" \
        'BEGIN { printf "hosts %d forks %d: set (%s): %.2f s, %.3f s per host\n", n, f, r, t, t / n }'
      echo "  tasks: $tasks"
      echo "  processor time of the controller: $controller s"
      echo "  the tool: $tool"
    done
  done
  exit 0
fi

# ---------------------------------------------------------------------------------------------
hosts=(normal marked noagent corrupted nodir third fifo zero nopython linked)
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
configure_ansible 10
failures=0

details_of() { printf '%s' "$scratch/hosts/$1/opt/vorn_agent/conf/SystemDetails.json"; }

# play STATUS ARGS... -- EXPECTED: runs the playbook with ARGS (under a time limit: nothing may
# hang it) and checks its exit status and every host's recap line against EXPECTED, lines of
# "host ok changed unreachable failed skipped".
play() {
  local want_status=$1 args=() status=0 host want got start=$SECONDS
  shift
  while [[ $1 != -- ]]; do args+=("$1"); shift; done
  shift
  timeout 240 ansible-playbook "$root/deploy/quillfen.yml" \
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
    if [[ $got != "$want" ]]; then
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

# expect_files STEP MARK: every host's files after a run. MARK is the value the tool wrote
# last on the hosts where it succeeds; "original" for none yet.
expect_files() {
  local step=$1 mark=$2 name want
  for name in normal marked third nopython; do
    if [[ $name == nopython || ($mark == original && $name != marked) ]]; then want=$original$'\n'
    elif [[ $mark == original ]]; then want=$(layout true)
    else want=$(layout "$mark"); fi
    if [[ $(cat "$(details_of "$name")"; echo x) != "${want}x" ]]; then
      echo "FAIL: $step: $name holds:"; cat "$(details_of "$name")"; echo; failures=$((failures + 1))
    fi
  done
  # The link stays a link; the tool writes the file it leads to.
  if [[ $mark == original ]]; then want=$original$'\n'; else want=$(layout "$mark"); fi
  [[ -L $(details_of linked) && $(cat "$(details_of linked)"; echo x) == "${want}x" ]] ||
    { echo "FAIL: $step: linked: the link or the file it leads to is wrong"; failures=$((failures + 1)); }
  [[ $(cat "$(details_of corrupted)") == "$corrupted" ]] ||
    { echo "FAIL: $step: the corrupted file changed"; failures=$((failures + 1)); }
  [[ -p $(details_of fifo) && $(stat -c %u "$(details_of fifo)") == "$agent_uid" ]] ||
    { echo "FAIL: $step: the FIFO was replaced"; failures=$((failures + 1)); }
  [[ -L $(details_of zero) && $(readlink "$(details_of zero)") == /dev/zero ]] ||
    { echo "FAIL: $step: the link to /dev/zero was replaced"; failures=$((failures + 1)); }
  # Nothing else appeared in any agent's folder, and no agent where there was none.
  for name in "${hosts[@]}"; do
    local listing
    listing=$(cd "$scratch/hosts/$name/opt" && find . -mindepth 1 | sort | tr '\n' ' ')
    case $name in
      noagent | nodir) want='' ;;
      linked) want='./vorn_agent ./vorn_agent/conf ./vorn_agent/conf/SystemDetails.json ./vorn_agent/conf/details.json ' ;;
      *) want='./vorn_agent ./vorn_agent/conf ./vorn_agent/conf/SystemDetails.json ' ;;
    esac
    [[ $listing == "$want" ]] ||
      { echo "FAIL: $step: $name's /opt holds [$listing]"; failures=$((failures + 1)); }
  done
}

# Recaps: ok changed unreachable failed skipped. The command word is checked on the controller,
# so even the unreachable host counts one ok. Where the tool succeeds, six tasks run; where
# it prints no success line, the run task fails and the last does not run. No settings file
# (noagent) skips the reading and the first look. Where the file is a link, the play cannot tell
# whether the bytes it leads to changed, so it says changed after every run of the tool.
expect_files before original
play 4 -e quillfen_command=set -- "
normal 6 1 0 0 0
marked 6 0 0 0 0
noagent 2 0 0 1 2
corrupted 4 0 0 1 0
nodir 4 0 0 1 0
third 6 1 0 0 0
fifo 4 0 0 1 0
zero 4 0 0 1 0
nopython 1 0 0 1 0
linked 6 1 0 0 0
unreachable 1 0 1 0 0"
expect_files 'set' true

play 4 -e quillfen_command=set -- "
normal 6 0 0 0 0
marked 6 0 0 0 0
noagent 2 0 0 1 2
corrupted 4 0 0 1 0
nodir 4 0 0 1 0
third 6 0 0 0 0
fifo 4 0 0 1 0
zero 4 0 0 1 0
nopython 1 0 0 1 0
linked 6 1 0 0 0
unreachable 1 0 1 0 0"
expect_files 'set again' true

play 4 -e quillfen_command=reset -- "
normal 6 1 0 0 0
marked 6 1 0 0 0
noagent 2 0 0 1 2
corrupted 4 0 0 1 0
nodir 4 0 0 1 0
third 6 1 0 0 0
fifo 4 0 0 1 0
zero 4 0 0 1 0
nopython 1 0 0 1 0
linked 6 1 0 0 0
unreachable 1 0 1 0 0"
expect_files 'reset' false

# Check mode runs nothing on a host but looks: Quillfen has no dry run, so the run is skipped
# and nothing is reported changed or failed but the host without Python. With a host
# unreachable, ansible-playbook ends with status 4 (unreachable) rather than 2 (failed).
play 4 -e quillfen_command=set --check -- "
normal 5 0 0 0 1
marked 5 0 0 0 1
noagent 2 0 0 0 4
corrupted 5 0 0 0 1
nodir 5 0 0 0 1
third 5 0 0 0 1
fifo 5 0 0 0 1
zero 5 0 0 0 1
nopython 1 0 0 1 0
linked 5 0 0 0 1
unreachable 1 0 1 0 0"
expect_files 'set --check' false

echo "fleet test: $((failures == 0 ? 1 : 0)) passed, $((failures > 0 ? 1 : 0)) failed"
exit $((failures > 0))
