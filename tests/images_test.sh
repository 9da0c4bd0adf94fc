#!/bin/bash
# The README's recipes for marking an image while it is built, run in the builders themselves
# against this build's .deb: a Debian 12 root made by mmdebstrap from Debian's archive, the package
# installed into it with dpkg, a fake agent (its files owned 990:990, mode 0640, with an extended
# attribute), then `set` and `reset` through chroot (without and with /proc, /sys and /dev),
# systemd-nspawn, podman build and podman run (default capabilities, the least that work, each
# of those missing, none), virt-customize on a disk image made from the root (QEMU without KVM,
# Debian 12's 6.1 kernel), cloud-init's clean with the package's hook linked in, and the fleet
# module's root option, which marks the root from the host with the tool inside it. Each must
# print its line and leave the file right: its bytes, owner, group, mode and attribute, and
# nothing else in its folder; or, where the builder withholds what the rewrite needs, print the
# failure line and leave the file as it was.
#
# Making the root takes minutes, so it is kept between runs outside the tree, with the kernel and
# libguestfs' appliance (QUILLFEN_IMAGES_CACHE, /var/cache/quillfen-images), and made again when
# missing. All else (the root's copies, the disk image, podman's storage and containers, every
# mount) is this run's own, in a private mount namespace with its own /run and /var/tmp, and is
# removed at the end: the host's files stay as they were.
# Usage: tests/images_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
if [[ ${QUILLFEN_IMAGES_INSIDE:-} != yes ]]; then
  QUILLFEN_IMAGES_INSIDE=yes exec unshare --mount --propagation private "$0" "$build"
fi
fail() { echo "FAIL: $*"; exit 1; }
cache=${QUILLFEN_IMAGES_CACHE:-/var/cache/quillfen-images}
out=$(mktemp -d --tmpdir quillfen-images-XXXXXX)
cleanup() {
  # Whatever a builder left mounted in the roots goes first, so that removing them can never
  # reach through a mount; --one-file-system keeps it from doing so even then.
  local mounts
  mounts=$(findmnt -rn -o TARGET | grep "^$out/" | sort -r) || true
  [[ -z $mounts ]] || xargs -n1 umount -l <<< "$mounts" || true
  rm -rf --one-file-system "$out"
}
trap cleanup EXIT
started=$SECONDS
step() { echo "ok: $* ($((SECONDS - started)) s)"; }

# nspawn keeps its locks under /run/systemd, podman its state under /run and a cache of image
# layers' digests in /var/lib/containers whatever its --root, and podman and libguestfs copy images
# through /var/tmp: all of it lands in this run's own folders. /var/lib stays readable as it is
# (supermin reads the package database there), with every write going to this run's overlay.
mkdir -p "$out/var-tmp" "$out/home" "$out/tmp" "$out/var-lib/upper" "$out/var-lib/work"
mount -t tmpfs tmpfs /run
mount --bind "$out/var-tmp" /var/tmp
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$out/var-lib/upper,workdir=$out/var-lib/work" /var/lib
export HOME=$out/home TMPDIR=$out/tmp

# One run at a time makes or reads the cache.
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9

# The root, made once: what a minimal Debian 12 image holds, with cloud-init for its clean step
# and strace to show which confinement layers a builder lets the tool apply.
packages=cloud-init,strace
mirror=http://deb.debian.org/debian
key=$(printf '%s\n' bookworm minbase "$packages" "$mirror" | sha256sum | cut -c1-16)
tarball=$cache/bookworm-amd64-$key.tar
if [[ ! -s $tarball ]]; then
  rm -f "$cache"/bookworm-amd64-*.tar
  mmdebstrap --quiet --variant=minbase --include="$packages" --format=tar bookworm \
    "$tarball.partial" "$mirror" || fail "mmdebstrap"
  mv "$tarball.partial" "$tarball"
  step "made the root with mmdebstrap: $tarball"
fi

# Debian 12's 6.1 kernel for libguestfs' appliance, since this machine's own is not in /boot:
# supermin takes it from SUPERMIN_KERNEL, and looks for modules under /lib/modules, which here is
# an overlay holding them in this namespace alone.
kernel_deb=$(find "$cache" -maxdepth 1 -name 'linux-image-6.1.0-*-cloud-amd64-unsigned_*.deb' | sort -V | tail -n 1)
if [[ -z $kernel_deb ]]; then
  kernel_package=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-cloud-amd64-unsigned$' |
    cut -d' ' -f1 | sort -V | tail -n 1)
  [[ -n $kernel_package ]] || fail "no 6.1 cloud kernel in the package lists"
  (cd "$cache" && apt-get download -q "$kernel_package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  kernel_deb=$(find "$cache" -maxdepth 1 -name "${kernel_package}_*.deb" | head -n 1)
  [[ -n $kernel_deb ]] || fail "could not download $kernel_package"
fi
kernel_dir=$cache/kernel
if [[ ! -f $kernel_dir/.from || $(cat "$kernel_dir/.from") != "$kernel_deb" ]]; then
  rm -rf "$kernel_dir"
  dpkg-deb -x "$kernel_deb" "$kernel_dir"
  release=$(find "$kernel_dir/boot" -name 'vmlinuz-*' -printf '%f\n' | sed 's/^vmlinuz-//')
  depmod -b "$kernel_dir" "$release"
  echo "$kernel_deb" > "$kernel_dir/.from"
fi
vmlinuz=$(find "$kernel_dir/boot" -name 'vmlinuz-*' | head -n 1)
release=${vmlinuz##*/vmlinuz-}

# This build's .deb, as package_test.sh makes it.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out/pkg" > "$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; fail cpack; }
deb=$(find "$out/pkg" -maxdepth 1 -name 'quillfen_*.deb' | head -n 1)
[[ -n $deb ]] || fail "no .deb"

root=$out/root
mkdir "$root"
tar -x -C "$root" -f "$tarball"
cp "$deb" "$root/tmp/quillfen.deb"
chroot "$root" dpkg -i /tmp/quillfen.deb > "$out/dpkg.log" 2>&1 || { cat "$out/dpkg.log"; fail "dpkg -i"; }
rm "$root/tmp/quillfen.deb"
[[ -x $root/usr/sbin/Quillfen && -x $root/usr/share/quillfen/cloud-init/quillfen-mark-image ]] ||
  fail "the package installed no tool or no hook"
[[ ! -e $root/etc/cloud/clean.d/quillfen-mark-image ]] || fail "the package enabled the clean hook"

# The agent as it lies on an image: its files owned by its own user, readable by no one else.
settings=etc/vorn_agent/vornagentsettings.json
conf=opt/vorn_agent/conf
details=$conf/SystemDetails.json
unmarked=$'{\n"HostName": "image-builder",\n"IsImagedComputer": "false",\n"ProductVersion": "9.1"\n}'
marked=${unmarked/'"false"'/'"true"'}
mkdir -p "$root/etc/vorn_agent" "$root/$conf"
printf '{"DIRECTORY_PATH": "/opt/vorn_agent"}' > "$root/$settings"
printf '%s' "$unmarked" > "$root/$details"
chown -R 990:990 "$root/etc/vorn_agent" "$root/opt/vorn_agent"
chmod 0640 "$root/$settings" "$root/$details"
setfattr -n user.agent -v kept "$root/$details"
step "root ready, $(basename "$deb") installed with dpkg, agent in place"

# What the agent's folder holds, one fact a line; and what it must hold.
state_of() {  # FOLDER holding the root's opt/vorn_agent/conf
  local file=$1/SystemDetails.json
  echo "names: $(ls -A "$1" | paste -sd ' ')"
  echo "owner: $(stat -c '%u:%g %a' "$file")"
  echo "attributes: $(getfattr --absolute-names -d -m - "$file" | grep -v '^#' | sed '/^$/d' | paste -sd ' ')"
  echo "sha256: $(sha256sum < "$file" | cut -d' ' -f1)"
}
expected() {  # CONTENT
  echo "names: SystemDetails.json"
  echo "owner: 990:990 640"
  echo 'attributes: user.agent="kept"'
  echo "sha256: $(printf '%s' "$1" | sha256sum | cut -d' ' -f1)"
}
check() {  # WHAT FOLDER CONTENT
  local state
  state=$(state_of "$2")
  [[ $state == "$(expected "$3")" ]] || { diff <(expected "$3") <(echo "$state") || true; fail "$1"; }
}
# Runs a builder's command and requires exactly the LINES it must print.
expect_lines() {  # WHAT LINES COMMAND...
  local what=$1 lines=$2 printed
  shift 2
  printed=$("$@" 2>&1) || fail "$what: exit status $?: $printed"
  [[ $printed == "$lines" ]] || fail "$what printed [$printed], not [$lines]"
}
set_line="Machine Marked as Image"
reset_line="Machine Marked as Not Image"
set_and_reset() {  # WHAT FOLDER COMMAND... (the tool's command word is appended)
  local what=$1 folder=$2
  shift 2
  expect_lines "$what: set" "$set_line" "$@" set
  check "$what: set" "$folder" "$marked"
  expect_lines "$what: reset" "$reset_line" "$@" reset
  check "$what: reset" "$folder" "$unmarked"
}
check "the agent as installed" "$root/$conf" "$unmarked"

# The fleet module's root option, as a Packer or osbuild pipeline uses it: the image marked from
# the host, its own Quillfen run chrooted, every look of the module's made inside the root. The
# settings name the agent by a path that climbs past the root, through root's links leading out of
# it, one relative and one absolute, which the tool in the chroot follows inside the root. On the
# host, at each place a look that left the root would land, lies a decoy, on a file system where
# any read moves the access time (strictatime) and where every write to /etc, /opt and /srv lands:
# nothing there may be read, changed or added.
repo=$(cd "$(dirname "$0")/.." && pwd)
decoys=$out/decoys
mkdir "$decoys"
mount -t tmpfs -o strictatime tmpfs "$decoys"
for dir in etc opt srv; do
  mkdir "$decoys/$dir" "$decoys/.$dir-work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$decoys/$dir,workdir=$decoys/.$dir-work" "/$dir"
done
mkdir -p /etc/vorn_agent /opt/vorn_agent/conf /srv/rel/conf /srv/agent/conf
printf '{"DIRECTORY_PATH": "/opt/vorn_agent"}' > /etc/vorn_agent/vornagentsettings.json
for folder in /opt/vorn_agent/conf /srv/rel/conf /srv/agent/conf; do
  printf '{"IsImagedComputer": "true", "Decoy": "outside-the-root"}' > "$folder/SystemDetails.json"
done
touch -a -d 2001-01-01 /etc/vorn_agent/vornagentsettings.json /{opt/vorn_agent,srv/rel,srv/agent}/conf/SystemDetails.json
decoy_state() {  # every name under the decoys' file systems; a file's access time too
  (cd "$decoys" && find etc opt srv \( -type f -printf '%p %s %T@ %C@ %A@\n' \) -o -printf '%p %y %T@ %C@\n' | sort)
}
decoys_before=$(decoy_state)
climb=$(printf '../%.0s' {1..12})
ln -s "${climb}srv/agent" "$root/srv/rel"
ln -s "/srv/${climb}opt/vorn_agent" "$root/srv/agent"
printf '{"DIRECTORY_PATH": "/%ssrv/rel"}' "$climb" > "$root/$settings"
printf '%s\n' '- name: Mark an image root from the host' '  hosts: localhost' '  gather_facts: false' \
  '  tasks:' "    - name: Run the image's own Quillfen in it" '      quillfen.fleet.mark:' \
  '        command: "{{ command }}"' '        root: "{{ image_root }}"' \
  '        binary: "{{ binary | default(omit) }}"' > "$out/mark.yml"
printf 'localhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n' > "$out/inventory"
export ANSIBLE_COLLECTIONS_PATH=$repo/deploy/collections ANSIBLE_LOCAL_TEMP=$out/ansible ANSIBLE_NOCOLOR=1 \
  ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_CALLBACKS_ENABLED=ansible.builtin.tree ANSIBLE_CALLBACK_TREE_DIR=$out/tree
# Runs the play and requires its recap, and each line of TEXTS in its output or the module's result.
mark_root() {  # WHAT RECAP TEXTS ANSIBLE-PLAYBOOK-ARGS...
  local what=$1 recap=$2 texts=$3 printed text
  shift 3
  rm -rf "$out/tree"
  ansible-playbook -i "$out/inventory" "$out/mark.yml" -e "image_root=$root" "$@" > "$out/play.log" 2>&1 || true
  printed=$(cat "$out/play.log" "$out/tree/localhost" 2>&1)
  echo "$printed" >> "$out/plays.log"
  [[ $(grep -E '^localhost +:' "$out/play.log" | sed -E 's/ +/ /g; s/ skipped.*//') == "localhost : $recap" ]] ||
    { echo "$printed"; fail "module with root, $what: not [$recap]"; }
  while IFS= read -r text; do
    [[ $printed == *"$text"* ]] || { echo "$printed"; fail "module with root, $what: no [$text]"; }
  done <<< "$texts"
}
changed="ok=1 changed=1 unreachable=0 failed=0"
mark_root "set --check" "$changed" "the mark would change to true" -e command=set --check
check "module with root, set --check" "$root/$conf" "$unmarked"
mark_root "set --check --diff" "$changed" $'-"IsImagedComputer": "false"\n+"IsImagedComputer": "true"' \
  -e command=set --check --diff
check "module with root, set --check --diff" "$root/$conf" "$unmarked"
mark_root "set" "$changed" "\"stdout_lines\": [\"$set_line\"]" -e command=set
check "module with root, set" "$root/$conf" "$marked"
mark_root "set again" "ok=1 changed=0 unreachable=0 failed=0" "the file was already so" -e command=set
check "module with root, set again" "$root/$conf" "$marked"
mark_root "reset --diff" "$changed" $'-"IsImagedComputer": "true"\n+"IsImagedComputer": "false"' \
  -e command=reset --diff
check "module with root, reset --diff" "$root/$conf" "$unmarked"
mark_root "no tool in the root" "ok=0 changed=0 unreachable=0 failed=1" \
  "Quillfen is not installed in the image root $root: /usr/sbin/Absent there is missing" \
  -e command=set -e binary=/usr/sbin/Absent
check "module with root, no tool in the root" "$root/$conf" "$unmarked"
[[ $(decoy_state) == "$decoys_before" ]] ||
  { diff <(echo "$decoys_before") <(decoy_state) || true; fail "module with root: a decoy outside the root was read or changed"; }
! grep -q 'outside-the-root' "$out/plays.log" || fail "module with root: a decoy outside the root was shown"
umount /etc /opt /srv "$decoys"
rm "$root/srv/rel" "$root/srv/agent"
printf '{"DIRECTORY_PATH": "/opt/vorn_agent"}' > "$root/$settings"
step "the fleet module with root: --check, --check --diff, set, set again, reset --diff, no tool; nothing outside read"

# chroot, bare: no /proc, /sys or /dev.
set_and_reset "chroot without /proc" "$root/$conf" chroot "$root" /usr/sbin/Quillfen
step "chroot without /proc, /sys, /dev"
# chroot as image builders set it up, with /proc, /sys and /dev mounted.
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
set_and_reset "chroot with /proc" "$root/$conf" chroot "$root" /usr/sbin/Quillfen
step "chroot with /proc, /sys, /dev"

# cloud-init's clean step with the package's hook linked in, in the same chroot. On a root where
# cloud-init has run (/var/lib/cloud exists) clean runs the hooks: the hook's line comes and the
# machine is marked.
hook=/usr/share/quillfen/cloud-init/quillfen-mark-image
ln -s "$hook" "$root/etc/cloud/clean.d/quillfen-mark-image"
mkdir -p "$root/var/lib/cloud/instances"
expect_lines "cloud-init clean" "$set_line" chroot "$root" cloud-init clean
check "cloud-init clean" "$root/$conf" "$marked"
expect_lines "reset after cloud-init clean" "$reset_line" chroot "$root" /usr/sbin/Quillfen reset
# With no agent the tool prints its failure lines and exits 0: the hook fails, and the clean too.
mv "$root/$settings" "$out/settings"
mkdir -p "$root/var/lib/cloud/instances"
if printed=$(chroot "$root" cloud-init clean 2>&1); then
  fail "cloud-init clean succeeded without an agent: $printed"
fi
grep -qx 'Unable to determine Agent Installed Directory.' <<< "$printed" ||
  fail "cloud-init clean without an agent printed: $printed"
grep -q 'quillfen-mark-image: the machine was not marked as an image' <<< "$printed" ||
  fail "the hook did not say it failed: $printed"
mv "$out/settings" "$root/$settings"
check "cloud-init clean without an agent" "$root/$conf" "$unmarked"
# Where cloud-init never ran (/var/lib/cloud missing), clean returns before running any hook, and
# exits 0: the machine stays unmarked, which is why the README's recipe checks the mark after.
rm -rf "$root/var/lib/cloud"
expect_lines "cloud-init clean where it never ran" "" chroot "$root" cloud-init clean
check "cloud-init clean where it never ran" "$root/$conf" "$unmarked"
rm "$root/etc/cloud/clean.d/quillfen-mark-image"
step "cloud-init clean with the hook: marks; fails without an agent; skips hooks where cloud-init never ran"
umount -R "$root/dev" "$root/sys" "$root/proc"

# systemd-nspawn, as a command in the root. This machine's PID 1 is not systemd, so nspawn neither
# registers the container nor makes it a unit of its own. --pipe: on a terminal nspawn gives the
# command a pseudo-terminal, whose lines end in CR LF, and the line compared would then never match.
set_and_reset "systemd-nspawn" "$root/$conf" \
  systemd-nspawn --quiet --pipe --register=no --keep-unit -D "$root" /usr/sbin/Quillfen
step "systemd-nspawn"

# podman, rootful, with this run's own storage. On this machine (cgroup v1 and v2 side by side,
# PID 1 not systemd) podman needs runc and cgroupfs rather than crun and systemd. Where root lacks
# CAP_SYS_RESOURCE (an unprivileged sandbox), the runtime cannot raise the open-file and process
# limits to podman's defaults, so they are given below what the sandbox allows.
podman=(podman --root "$out/podman" --runroot /run/podman --tmpdir /run/libpod --storage-driver vfs
        --runtime runc --cgroup-manager cgroupfs --events-backend none)
run_options=(--network=none --pull=never)
if (( ! ((0x$(awk '/^CapEff:/ {print $2}' /proc/self/status) >> 24) & 1) )); then  # CAP_SYS_RESOURCE
  run_options+=(--ulimit nofile=1024:1024 --ulimit nproc=1024:1024)
fi
tar --xattrs --xattrs-include='*' -C "$root" -c . | "${podman[@]}" import -q - localhost/quillfen-image > /dev/null
# A container's root, as podman's vfs storage keeps it: a plain folder.
container_conf() { echo "$("${podman[@]}" mount "$1")/$conf"; }
for caps in default CHOWN,DAC_OVERRIDE,FOWNER none; do
  case $caps in
    default) options=() ;;
    none) options=(--cap-drop all) ;;
    *) options=(--cap-drop all --cap-add "$caps") ;;
  esac
  name=run-${caps//,/-}
  "${podman[@]}" run -d --name "$name" "${run_options[@]}" "${options[@]}" localhost/quillfen-image \
    sleep infinity > /dev/null
  folder=$(container_conf "$name")
  if [[ $caps == none ]]; then
    # Without CAP_DAC_OVERRIDE root cannot read the agent's 0640 settings file.
    for command in set reset; do
      expect_lines "podman run, no capabilities: $command" $'Unable to determine Agent Installed Directory.\nMake sure agent is installed, before proceeding.' \
        "${podman[@]}" exec "$name" /usr/sbin/Quillfen "$command"
      check "podman run, no capabilities: $command" "$folder" "$unmarked"
    done
  else
    set_and_reset "podman run, capabilities $caps" "$folder" "${podman[@]}" exec "$name" /usr/sbin/Quillfen
  fi
  "${podman[@]}" rm -f -t 0 "$name" > /dev/null
done
step "podman run: default capabilities, CHOWN,DAC_OVERRIDE,FOWNER, none"
# Each of the least three missing in turn: without CHOWN or FOWNER the new file cannot take the
# agent's owner or mode, and the rewrite fails, leaving the file as it was; without DAC_OVERRIDE
# the settings file cannot be read.
write_failure="Unable to write the updated System Details File : /$details"
for caps in DAC_OVERRIDE,FOWNER CHOWN,DAC_OVERRIDE CHOWN,FOWNER; do
  case $caps in
    CHOWN,FOWNER) lines=$'Unable to determine Agent Installed Directory.\nMake sure agent is installed, before proceeding.' ;;
    *) lines=$write_failure ;;
  esac
  name=run-${caps//,/-}
  "${podman[@]}" run -d --name "$name" "${run_options[@]}" --cap-drop all --cap-add "$caps" \
    localhost/quillfen-image sleep infinity > /dev/null
  folder=$(container_conf "$name")
  expect_lines "podman run, capabilities $caps" "$lines" "${podman[@]}" exec "$name" /usr/sbin/Quillfen set
  check "podman run, capabilities $caps" "$folder" "$unmarked"
  "${podman[@]}" rm -f -t 0 "$name" > /dev/null
done
step "podman run: each of CHOWN, DAC_OVERRIDE, FOWNER missing"

# podman build: the README's RUN step, which fails the build unless the success line came.
mkdir "$out/context"
recipe() {  # BASE COMMAND LINE
  printf 'FROM %s\nRUN out=$(Quillfen %s) && echo "$out" && [ "$out" = "%s" ]\n' "$1" "$2" "$3"
}
build_image() {  # TAG CONTAINERFILE-TEXT
  printf '%s' "$2" > "$out/context/Containerfile"
  "${podman[@]}" build "${run_options[@]}" --layers=false -t "$1" "$out/context" > "$out/build.log" 2>&1
}
build_image localhost/quillfen-marked "$(recipe localhost/quillfen-image set "$set_line")" ||
  { cat "$out/build.log"; fail "podman build: set"; }
"${podman[@]}" create --name built localhost/quillfen-marked true > /dev/null
check "podman build: set, in the image" "$(container_conf built)" "$marked"
"${podman[@]}" rm built > /dev/null
build_image localhost/quillfen-unmarked "$(recipe localhost/quillfen-marked reset "$reset_line")" ||
  { cat "$out/build.log"; fail "podman build: reset"; }
"${podman[@]}" create --name built localhost/quillfen-unmarked true > /dev/null
check "podman build: reset, in the image" "$(container_conf built)" "$unmarked"
"${podman[@]}" rm built > /dev/null
# With no agent the tool exits 0, and only the recipe's test of its line fails the build.
build_image localhost/quillfen-failed "$(printf 'FROM localhost/quillfen-image\nRUN rm /%s\n' "$settings")
$(recipe localhost/quillfen-image set "$set_line" | tail -n 1)" && { cat "$out/build.log"; fail "podman build without an agent succeeded"; }
grep -qx 'Unable to determine Agent Installed Directory.' "$out/build.log" ||
  { cat "$out/build.log"; fail "podman build without an agent did not show the tool's line"; }
step "podman build: RUN set and reset, in the committed image; the build fails without an agent"
"${podman[@]}" rmi -a -f > /dev/null

# virt-customize on a disk image made from the root, in libguestfs' appliance under QEMU's TCG
# (no KVM here), which boots Debian 12's 6.1 kernel.
disk=$out/disk.img
truncate -s 1G "$disk"
mkfs.ext4 -q -F -d "$root" "$disk"
mount -t overlay overlay -o "lowerdir=$kernel_dir/lib:/usr/lib" /usr/lib
export LIBGUESTFS_BACKEND=direct LIBGUESTFS_CACHEDIR=$cache/guestfs SUPERMIN_KERNEL=$vmlinuz \
  SUPERMIN_MODULES=$kernel_dir/lib/modules/$release
mkdir -p "$LIBGUESTFS_CACHEDIR"
# The disk's agent folder, read with debugfs (no mount): the same facts as state_of.
disk_state() {
  local file=/$details
  echo "names: $(debugfs -R "ls -p /$conf" "$disk" 2>/dev/null | awk -F/ '$6 != "." && $6 != ".." && $6 != "" {print $6}' | paste -sd ' ')"
  echo "owner: $(debugfs -R "stat $file" "$disk" 2>/dev/null |
    sed -n 's/^User: *\([0-9]*\) *Group: *\([0-9]*\).*/\1:\2/p') $(debugfs -R "stat $file" "$disk" 2>/dev/null |
    sed -n 's/.*Mode: *0*\([0-7]*\).*/\1/p')"
  echo "attributes: $(debugfs -R "ea_list $file" "$disk" 2>/dev/null |
    sed -n 's/^ *\([^ ]*\) ([0-9]*) = /\1=/p' | paste -sd ' ')"
  echo "sha256: $(debugfs -R "cat $file" "$disk" 2>/dev/null | sha256sum | cut -d' ' -f1)"
}
customize() {  # COMMAND LINE
  virt-customize --quiet --format raw -a "$disk" --no-network \
    --run-command "out=\$(Quillfen $1) && echo \"\$out\" > /root/quillfen.out && [ \"\$out\" = \"$2\" ]" \
    > "$out/customize.log" 2>&1 || { cat "$out/customize.log"; fail "virt-customize: $1"; }
  [[ $(debugfs -R "cat /root/quillfen.out" "$disk" 2>/dev/null) == "$2" ]] || fail "virt-customize: $1 printed"
}
customize set "$set_line"
[[ $(disk_state) == "$(expected "$marked")" ]] || { diff <(expected "$marked") <(disk_state) || true; fail "virt-customize: set"; }
customize reset "$reset_line"
[[ $(disk_state) == "$(expected "$unmarked")" ]] || { diff <(expected "$unmarked") <(disk_state) || true; fail "virt-customize: reset"; }
step "virt-customize on a disk image"
echo "ok: every builder marked and unmarked the image, or failed as it must, in $((SECONDS - started)) s"
