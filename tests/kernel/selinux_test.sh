#!/bin/bash
# The SELinux test (labels kernel and selinux): Debian 12's 6.1 kernel (tests/kernel/vm) booted
# with SELinux enforcing and Debian's reference policy (selinux-policy-default) loaded, the agent's
# files on ext4 labelled from the policy's file contexts, and in it `Quillfen set` and `reset` on
# both naming paths, a failure to set a label, and the parser's capabilities
# (tests/kernel/selinux_guest.sh).
#
# The policy is built here for the guest alone: its packages are fetched with `apt-get download`
# and unpacked into CACHE, never installed, and the binary policy and file contexts go into the
# guest's /etc. Nothing of this machine's own SELinux configuration is read or changed.
#
# Usage: selinux_test.sh ARCH CACHE WORK QUILLFEN DROP_CAPABILITIES SYSCALL_PROBE
set -euo pipefail
arch=$1 cache=$2 work=$3 quillfen=$4 drop=$5 probe=$6
here=$(dirname "$(realpath "$0")")
guest=/usr/local/libexec/quillfen
mkdir -p "$cache" "$work"
cache=$(realpath "$cache")

# Downloads PACKAGE of this machine's architecture into the cache once (the guest's packages of
# another architecture share it); prints the .deb.
host_arch=$(dpkg --print-architecture)
fetch() {
  local found
  found=$(find "$cache" -maxdepth 1 -name "${1}_*_${host_arch}.deb" -o -maxdepth 1 -name "${1}_*_all.deb" |
    sort -V | tail -n 1)
  if [[ -z $found ]]; then
    (cd "$cache" && apt-get -qq -o APT::Sandbox::User=root download "$1" >&2)
    found=$(find "$cache" -maxdepth 1 -name "${1}_*_${host_arch}.deb" -o -maxdepth 1 -name "${1}_*_all.deb" |
      sort -V | tail -n 1)
  fi
  [[ -n $found ]] || { echo "selinux: could not fetch $1" >&2; return 1; }
  echo "$found"
}

# The modules Debian's package installs, less those its postinst leaves disabled, converted to
# CIL and compiled with the site's module into a binary policy and its file contexts, as
# `semodule` does on an installing machine. Kept in the cache for this policy and site module.
build_policy() {
  local out=$1 tools=$1.tools modules m
  rm -rf "$out" "$tools"
  mkdir -p "$tools" "$out/cil"
  for package in selinux-policy-default policycoreutils secilc libsepol2; do
    dpkg-deb -x "$(fetch "$package")" "$tools"
  done
  local share=$tools/usr/share/selinux/default libs
  libs=$(dirname "$(find "$tools" -name libsepol.so.2 | head -n 1)")
  local disabled
  disabled=$(sed -n 's/^notdefault="\(.*\)"$/\1/p' <(dpkg-deb --ctrl-tarfile "$(fetch selinux-policy-default)" |
    tar -xO ./postinst))
  [[ -n $disabled ]] || { echo "selinux: no list of disabled modules in the postinst" >&2; return 1; }
  modules=()
  while read -r m; do
    [[ " $disabled " == *" $m "* ]] && continue
    bzcat "$share/$m.pp.bz2" | LD_LIBRARY_PATH=$libs \
      "$tools/usr/libexec/selinux/hll/pp" >"$out/cil/$m.cil"
    modules+=("$out/cil/$m.cil")
  done <"$share/.modules"
  LD_LIBRARY_PATH=$libs "$tools/usr/bin/secilc" \
    -M true -c 33 -o "$out/policy.33" -f "$out/file_contexts" "${modules[@]}" "$here/selinux_site.cil"
  echo "selinux: compiled ${#modules[@]} modules of $(basename "$(fetch selinux-policy-default)") and the site's"
  rm -rf "$tools" "$out/cil"
}

start=$SECONDS
key=$(cat <(basename "$(fetch selinux-policy-default)") "$here/selinux_site.cil" | sha256sum | cut -c1-16)
policy=$cache/selinux-policy-$key
if [[ ! -s $policy/policy.33 ]]; then build_policy "$policy"; fi
echo "selinux: the policy took $((SECONDS - start)) s"

# The guest's /etc/selinux, as an installed policy leaves it.
etc=$work/etc-selinux
rm -rf "$etc"
mkdir -p "$etc/default/policy" "$etc/default/contexts/files"
printf 'SELINUX=enforcing\nSELINUXTYPE=default\n' >"$etc/config"
cp "$policy/policy.33" "$etc/default/policy/"
cp "$policy/file_contexts" "$etc/default/contexts/files/"

puts=(--put "$quillfen:$guest/Quillfen" --put "$drop:$guest/drop_capabilities" --put "$etc:/etc/selinux")
# The parser's capabilities, and its filter, are checked by the probe (see selinux_guest.sh).
puts+=(--put "$probe:$guest/syscall_probe")
# The user space that labels files as an installation does (restorecon), shows every attribute
# of a file (getfattr) and gives it an ACL (setfacl).
packages=()
for package in policycoreutils libselinux1 libsepol2 libpcre2-8-0 libaudit1 libcap-ng0 attr libattr1 \
  acl libacl1; do
  packages+=(--package "$package")
done
"$here/vm" --arch "$arch" --cache "$cache" --work "$work/vm" --timeout "${SELINUX_VM_TIMEOUT:-420}" \
  --disk 64 --mkfs ext4 --append "lsm=lockdown,capability,landlock,yama,selinux,bpf selinux=1 enforcing=1 audit=1" \
  "${packages[@]}" "${puts[@]}" "$here/selinux_guest.sh" "$guest"
