#!/bin/bash
# Builds the Debian and RPM packages from a configured and built tree, checks their metadata,
# file lists, lintian's and rpmlint's verdicts, the manual page and the completion, then runs each
# packaged binary through `set` and `reset` inside the throwaway sandbox, and the Debian one in a
# chroot that holds nothing but the binary and an agent installation (no C library, no loader).
# Usage: tests/package_test.sh BUILD_DIR [EMULATOR]
#   EMULATOR runs a binary built for another architecture (qemu-aarch64-static, say).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
emulator=${2:-}
[[ -z $emulator ]] || emulator=$(command -v "$emulator")
out=$(mktemp -d --tmpdir quillfen-package-XXXXXX)  # TMPDIR, else /tmp
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$out" > "$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail cpack; }
config_value() { sed -n "s/^set($1 \"\\(.*\\)\")$/\\1/p" "$build/CPackConfig.cmake"; }
version=$(config_value CPACK_PACKAGE_VERSION)
deb_arch=$(config_value CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
rpm_arch=$(config_value CPACK_RPM_PACKAGE_ARCHITECTURE)
deb=$out/quillfen_${version}_${deb_arch:-$(dpkg --print-architecture)}.deb
rpm=$out/quillfen-${version}-1.${rpm_arch:-$(uname -m)}.rpm
[[ -f $deb ]] || fail "no $deb: $(ls "$out")"
[[ -f $rpm ]] || fail "no $rpm: $(ls "$out")"
echo "ok: built $(basename "$deb") and $(basename "$rpm")"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == quillfen ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Section) == admin ]] || fail "Section: $(field Section)"
[[ $(field Priority) == optional ]] || fail "Priority: $(field Priority)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[[ $(field Architecture) == "${deb_arch:-$(dpkg --print-architecture)}" ]] ||
  fail "Architecture: $(field Architecture)"
# The binary is fully static and needs no other package; only a build configured otherwise
# (QUILLFEN_STATIC off, as distributions build, or sanitized) links shared libraries, and then
# depends on them. What is expected comes from the build's configuration, never from the binary
# under test: a build meant to be static that came out dynamic fails here.
mkdir "$out/root"
dpkg-deb --extract "$deb" "$out/root"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
asked_static=$(cache_value QUILLFEN_STATIC)
sanitized=$(cache_value QUILLFEN_SANITIZE)
static=yes
[[ ${asked_static^^} =~ ^(OFF|FALSE|NO|0)$ || ${sanitized^^} =~ ^(ON|TRUE|YES|1)$ ]] && static=no
linked=$(file -b "$out/root/usr/sbin/Quillfen")
if [[ $static == yes ]]; then
  [[ $linked == *'static-pie linked'* ]] || fail "a static build made a binary that is not: $linked"
else
  [[ $linked == *'dynamically linked'* ]] || fail "a dynamic build made a binary that is not: $linked"
fi
if [[ $static == yes ]]; then
  [[ -z $(field Depends) ]] || fail "Depends: $(field Depends)"
else
  [[ $(field Depends) == *libc6* ]] || fail "Depends computed from the binary: $(field Depends)"
fi
# What the static binary embeds, named with the exact versions installed here: the C library and
# the C++ runtime of the native toolchain, or of the cross toolchain for another architecture.
source_of() { dpkg-query --show --showformat='${source:Package} ${source:Version} ${Version}' "$1"; }
if [[ -n $emulator ]]; then
  runtime=(libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross)
else
  runtime=("libc6-dev:$(dpkg --print-architecture)" libstdc++-12-dev)
fi
read -r libc_source libc_source_version libc_version <<< "$(source_of "${runtime[0]}")"
read -r cxx_source cxx_source_version cxx_version <<< "$(source_of "${runtime[1]}")"
if [[ $static == yes ]]; then
  expected="$libc_source (= $libc_source_version), $cxx_source (= $cxx_source_version)"
  [[ $(field Built-Using) == "$expected" ]] ||
    fail "Built-Using: [$(field Built-Using)], installed: [$expected]"
  echo "ok: Built-Using: $(field Built-Using)"
else
  [[ -z $(field Built-Using) ]] || fail "a dynamically linked build embeds nothing: $(field Built-Using)"
fi
description=$(field Description)
[[ $(wc -l <<< "$description") -ge 3 ]] || fail "no long description: $description"
echo "ok: metadata: $(field Package) $(field Version) $(field Architecture), Depends: [$(field Depends)]"

dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort > "$out/files"
cat > "$out/expected" <<'LIST'
./usr/sbin/Quillfen
./usr/share/bash-completion/completions/Quillfen
./usr/share/doc/quillfen/changelog.gz
./usr/share/doc/quillfen/copyright
./usr/share/man/man8/Quillfen.8.gz
./usr/share/quillfen/cloud-init/quillfen-mark-image
LIST
# lintian's override explains the static link: a dynamically linked build has none.
if [[ $static == yes ]]; then
  echo ./usr/share/lintian/overrides/quillfen >> "$out/expected"
  sort -o "$out/expected" "$out/expected"
fi
diff -u "$out/expected" "$out/files" || fail "file list"
dpkg-deb --contents "$deb" | awk '{print $2}' | sort -u | grep -qvx 'root/root' && fail "files not owned by root"
# cloud-init runs a clean hook only if it can execute it: without its `#!` the exec fails and so
# does the whole clean. Shipped executable, and linked into /etc/cloud/clean.d by no one but the
# administrator.
hook=./usr/share/quillfen/cloud-init/quillfen-mark-image
dpkg-deb --contents "$deb" | grep -q "^-rwxr-xr-x root/root .* $hook\$" || fail "the clean hook is not executable"
[[ $(head -n 1 "$out/root/$hook") == '#!/bin/sh' ]] || fail "the clean hook has no #!/bin/sh"
echo "ok: file list"

lintian --allow-root --fail-on error,warning --info "$deb" || fail "lintian"
echo "ok: lintian"

# The RPM: the same files but lintian's override, with its metadata.
rpm_field() { rpm -qp --qf "%{$1}" "$rpm" 2>/dev/null; }
[[ $(rpm_field NAME) == quillfen ]] || fail "RPM Name: $(rpm_field NAME)"
[[ $(rpm_field VERSION) == "$version" ]] || fail "RPM Version: $(rpm_field VERSION)"
[[ $(rpm_field ARCH) == "${rpm_arch:-$(uname -m)}" ]] || fail "RPM Architecture: $(rpm_field ARCH)"
[[ $(rpm_field GROUP) == Applications/System ]] || fail "RPM Group: $(rpm_field GROUP)"
[[ -n $(rpm_field SUMMARY) ]] || fail "RPM has no Summary"
[[ $(rpm_field DESCRIPTION | wc -l) -ge 3 ]] || fail "RPM has no long description"
[[ $(rpm_field PACKAGER) == "$(field Maintainer)" ]] || fail "RPM Packager: $(rpm_field PACKAGER)"
rpm -qpi "$rpm" 2>/dev/null | grep -q '^License *: ' || fail "RPM has no License"
if [[ $static == yes ]]; then
  provides=$(rpm -qp --provides "$rpm" 2>/dev/null | grep '^bundled(' | sort | paste -sd ' ')
  expected="bundled(glibc) = $libc_version bundled(libgcc) = $cxx_version bundled(libstdc++) = $cxx_version"
  [[ $provides == "$expected" ]] || fail "RPM bundled provides: [$provides], installed: [$expected]"
  [[ $(rpm_field LICENSE) == *LGPL-2.1-or-later*GPL-3.0-or-later\ WITH\ GCC-exception-3.1* ]] ||
    fail "RPM License names not the runtime's licences: $(rpm_field LICENSE)"
  grep -q '^License: proprietary and LGPL-2.1+ and GPL-3+ with GCC-exception-3.1 exception$' \
    "$out/root/usr/share/doc/quillfen/copyright" || fail "the copyright file names not the runtime's licences"
  echo "ok: RPM bundled provides and licences: $provides"
fi
rpm -qp --changelog "$rpm" 2>/dev/null | grep -q "^\* .* - ${version}-1$" || fail "RPM changelog"
rpm -qp --requires "$rpm" 2>/dev/null | grep -qv '^rpmlib(' && fail "RPM requires: $(rpm -qp --requires "$rpm")"
rpm -qpl "$rpm" 2>/dev/null | sed 's|^|.|' | grep -v -e '^./usr/share/doc/quillfen$' -e '^./usr/share/quillfen$' -e '^./usr/share/quillfen/cloud-init$' > "$out/rpm-files"
grep -v lintian "$out/expected" | diff -u - "$out/rpm-files" || fail "RPM file list"
rpmlint -c "$root/dist/rpm/rpmlint.toml" "$rpm" > "$out/rpmlint.log" 2>&1 || true
errors=$(grep ': E: ' "$out/rpmlint.log" | grep -v ': E: no-signature$' || true)
[[ -z $errors ]] || { cat "$out/rpmlint.log"; fail "rpmlint: $errors"; }
grep -q ' 0 errors\| 1 errors' "$out/rpmlint.log" || { cat "$out/rpmlint.log"; fail "rpmlint did not run"; }
echo "ok: RPM metadata, file list and rpmlint (no errors but no-signature)"

zcat "$out/root/usr/share/man/man8/Quillfen.8.gz" > "$out/Quillfen.8"
warnings=$(groff -man -ww -z "$out/Quillfen.8" 2>&1)
[[ -z $warnings ]] || fail "groff warnings: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$out/Quillfen.8" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man warnings: $warnings"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS FILES OUTPUT 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
  grep -qx "\.SH \"\?$section\"\?" "$out/Quillfen.8" || fail "manual page lacks $section"
done
echo "ok: manual page"

completions=$(bash -c 'source "$1"; for word in "" r s x; do COMP_WORDS=(Quillfen "$word"); COMP_CWORD=1; _quillfen; echo "${COMPREPLY[*]}"; done
  COMP_WORDS=(Quillfen set ""); COMP_CWORD=2; _quillfen; echo "[${COMPREPLY[*]}]"' _ \
  "$out/root/usr/share/bash-completion/completions/Quillfen")
[[ $completions == $'set reset\nreset\nset\n\n[]' ]] || fail "completion: $completions"
echo "ok: completion"

# A packaged binary, run as it would be on a machine with an agent.
exercise() {
  "$root/tools/sandbox" bash -c '
    set -euo pipefail
    details=$QUILLFEN_AGENT_DIR/conf/SystemDetails.json
    tool=("${@:1}")
    [[ $("${tool[@]}" set) == "Machine Marked as Image" ]] || { echo "FAIL: set"; exit 1; }
    grep -qx "\"IsImagedComputer\": \"true\"," "$details" || { echo "FAIL: set wrote"; cat "$details"; exit 1; }
    [[ $("${tool[@]}" reset) == "Machine Marked as Not Image" ]] || { echo "FAIL: reset"; exit 1; }
    grep -qx "\"IsImagedComputer\": \"false\"," "$details" || { echo "FAIL: reset wrote"; cat "$details"; exit 1; }
    [[ $(stat -c %a "$details") == 640 ]] || { echo "FAIL: mode"; exit 1; }
  ' _ $emulator "$1"
}
exercise "$out/root/usr/sbin/Quillfen"
echo "ok: the binary of the .deb marks and unmarks"

mkdir "$out/rpm-root"
(cd "$out/rpm-root" && rpm2cpio "$rpm" | cpio -idm --quiet)
exercise "$out/rpm-root/usr/sbin/Quillfen"
echo "ok: the binary of the .rpm marks and unmarks"

# Nothing but the binary and an agent installation: the binary needs no C library and no loader.
if [[ $static == no ]]; then
  echo "ok: a build configured dynamic is linked so: no run in an empty chroot"
  exit 0
fi
jail=$out/jail
install -D -m 0755 "$out/root/usr/sbin/Quillfen" "$jail/usr/sbin/Quillfen"
install -D -m 0644 /dev/stdin "$jail/etc/vorn_agent/vornagentsettings.json" <<< '{"DIRECTORY_PATH": "/agent"}'
install -D -m 0640 /dev/stdin "$jail/agent/conf/SystemDetails.json" <<< '{"HostName": "jail", "IsImagedComputer": "false"}'
run_jailed=(chroot "$jail")
if [[ -n $emulator ]]; then
  install -m 0755 "$emulator" "$jail/emulator"
  run_jailed+=(/emulator)
fi
[[ $("${run_jailed[@]}" /usr/sbin/Quillfen set) == "Machine Marked as Image" ]] || fail "set in the chroot"
[[ $(cat "$jail/agent/conf/SystemDetails.json") == $'{\n"HostName": "jail",\n"IsImagedComputer": "true"\n}' ]] ||
  fail "set in the chroot wrote: $(cat "$jail/agent/conf/SystemDetails.json")"
[[ $("${run_jailed[@]}" /usr/sbin/Quillfen reset) == "Machine Marked as Not Image" ]] || fail "reset in the chroot"
grep -qx '"IsImagedComputer": "false"' "$jail/agent/conf/SystemDetails.json" || fail "reset in the chroot wrote"
echo "ok: the binary marks and unmarks in a chroot with no C library and no loader"
