#!/bin/bash
# Builds the distributions' packages from the committed tree as a distribution would: the Debian
# package with `dpkg-buildpackage -us -uc -b` from a clean checkout (debian/), and the RPM with
# `rpmbuild -ba` from the `git archive` tarball (dist/rpm/quillfen.spec). Both link the system's
# C library and C++ runtime. Checks dpkg-buildflags' flags on every compile and link (blhc), the
# binary's hardening (hardening-check), lintian's and rpmlint's verdicts and the dependencies;
# then, as root, runs each packaged binary through `set` and `reset` in the sandbox. The tests
# themselves are left out of these builds (nocheck): the dynamic preset runs them.
# Usage: tests/source_packages_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "FAIL: $*"; exit 1; }
git -C "$root" rev-parse --verify -q HEAD > /dev/null ||
  { echo "SKIP: the source packages are built from the project's git tree, and there is none"; exit 77; }
# In TMPDIR where it is set: a packager's build may have no writable /tmp.
out=$(mktemp -d --tmpdir quillfen-source-packages-XXXXXX)
trap 'rm -rf "$out"' EXIT
version=$(sed -n '1s/^quillfen (\([^)]*\)).*/\1/p' "$root/debian/changelog")
[[ -n $version ]] || fail "no version in debian/changelog"

# Debian: a clean checkout of HEAD, built as dpkg-buildpackage builds it, on every core as
# rpmbuild's %{?_smp_mflags} builds the RPM (dpkg-buildpackage builds on one unless told).
mkdir "$out/deb" "$out/deb/quillfen-$version"
git -C "$root" archive HEAD | tar -x -C "$out/deb/quillfen-$version"
(cd "$out/deb/quillfen-$version" &&
  DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" DEB_BUILD_PROFILES=nocheck dpkg-buildpackage -us -uc -b) \
  > "$out/deb/build.log" 2>&1 || { tail -50 "$out/deb/build.log"; fail "dpkg-buildpackage"; }
deb=$out/deb/quillfen_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no $(basename "$deb"): $(ls "$out/deb")"
echo "ok: dpkg-buildpackage built $(basename "$deb")"

blhc --all "$out/deb/build.log" > "$out/blhc.log" 2>&1 || { cat "$out/blhc.log"; fail "blhc"; }
[[ ! -s $out/blhc.log ]] || { cat "$out/blhc.log"; fail "blhc"; }
# blhc knows dpkg-buildflags' level 2; the project raises it on every compile of the tool.
compiles=$(grep -c ' -c .*/src/[a-z_]*\.cpp$' "$out/deb/build.log")
fortified=$(grep ' -c .*/src/[a-z_]*\.cpp$' "$out/deb/build.log" | grep -c -- '-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 ')
(( compiles > 0 && fortified == compiles )) || fail "-D_FORTIFY_SOURCE=3 on $fortified of $compiles compiles"
echo "ok: blhc: dpkg-buildflags on every compile and link; _FORTIFY_SOURCE=3 on all $compiles compiles"

dpkg-deb --extract "$deb" "$out/deb/root"
binary=$out/deb/root/usr/sbin/Quillfen
file "$binary" | grep -q 'dynamically linked' || fail "not linked dynamically: $(file "$binary")"
# Fortify: most fortifiable calls of the tool write into a heap buffer whose size the compiler
# cannot know; the comparison's read of a small file goes into a buffer on the stack, and its
# checked variant is what hardening-check finds. Control-flow protection: Debian 12's crt1.o has
# none.
hardening-check --nocfprotection "$binary" > "$out/hardening.log" ||
  { cat "$out/hardening.log"; fail "hardening-check"; }
for feature in 'Position Independent Executable: yes' 'Stack protected: yes' \
               'Fortify Source functions: yes' 'Read-only relocations: yes' 'Immediate binding: yes'; do
  grep -qF " $feature" "$out/hardening.log" || { cat "$out/hardening.log"; fail "hardening-check: $feature"; }
done
echo "ok: hardening-check: PIE, stack protector, fortified functions, RELRO, immediate binding"
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "Depends: $depends"
[[ -z $(dpkg-deb --field "$deb" Built-Using) ]] || fail "Built-Using in a dynamic build"
grep -qs static "$out/deb/root/usr/share/lintian/overrides/quillfen" && fail "the static build's lintian override"
lintian --allow-root --fail-on error,warning,info --display-info "$out/deb"/quillfen_*.changes ||
  fail "lintian"
echo "ok: lintian, Depends: $depends"

# RPM: the tarball a release's source is, built by rpmbuild.
mkdir -p "$out/rpm/SOURCES"
git -C "$root" archive --format=tar.gz --prefix="quillfen-$version/" \
  -o "$out/rpm/SOURCES/quillfen-$version.tar.gz" HEAD
# Debian's rpm database knows none of the build dependencies: dpkg installed them.
rpmbuild -ba --nodeps --without check --define "_topdir $out/rpm" \
  --define "packager $(dpkg-deb --field "$deb" Maintainer)" "$root/dist/rpm/quillfen.spec" \
  > "$out/rpm/build.log" 2>&1 || { tail -50 "$out/rpm/build.log"; fail "rpmbuild"; }
rpm=$out/rpm/RPMS/$(uname -m)/quillfen-$version-1.$(uname -m).rpm
[[ -f $rpm ]] || fail "no $(basename "$rpm")"
[[ -f $out/rpm/SRPMS/quillfen-$version-1.src.rpm ]] || fail "no source RPM"
echo "ok: rpmbuild built $(basename "$rpm") and its source RPM"
rpm -qp --requires "$rpm" 2>/dev/null | grep -q '^libstdc++\.so\.6' || fail "RPM requires no libstdc++"
rpm -qp --provides "$rpm" 2>/dev/null | grep -q '^bundled(' && fail "bundled() in a dynamic build"
rpmlint -c "$root/dist/rpm/rpmlint.toml" "$rpm" "$out/rpm/SRPMS/quillfen-$version-1.src.rpm" \
  "$root/dist/rpm/quillfen.spec" > "$out/rpmlint.log" 2>&1 || { cat "$out/rpmlint.log"; fail "rpmlint"; }
grep -q ' 0 errors, 0 warnings' "$out/rpmlint.log" || { cat "$out/rpmlint.log"; fail "rpmlint"; }
echo "ok: rpmlint: $(grep -o '[0-9]* errors, [0-9]* warnings' "$out/rpmlint.log")"
mkdir "$out/rpm/root"
(cd "$out/rpm/root" && rpm2cpio "$rpm" | cpio -idm --quiet)

if (( EUID != 0 )); then
  echo "SKIP: both packages built and checked; running their binaries in the sandbox needs root"
  exit 77
fi
for tool in "$binary" "$out/rpm/root/usr/sbin/Quillfen"; do
  "$root/tools/sandbox" bash -c '
    set -euo pipefail
    [[ $("$1" set) == "Machine Marked as Image" ]] || { echo "FAIL: set"; exit 1; }
    grep -qx "\"IsImagedComputer\": \"true\"," "$QUILLFEN_AGENT_DIR/conf/SystemDetails.json"
    [[ $("$1" reset) == "Machine Marked as Not Image" ]] || { echo "FAIL: reset"; exit 1; }
    grep -qx "\"IsImagedComputer\": \"false\"," "$QUILLFEN_AGENT_DIR/conf/SystemDetails.json"
  ' _ "$tool" || fail "$tool in the sandbox"
done
echo "ok: the binaries of both packages mark and unmark"
