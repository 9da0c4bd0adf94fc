#!/bin/bash
# Checks the release's software bill of materials: valid CycloneDX 1.5 by the schema, as the
# CycloneDX library validates it (@cyclonedx/cyclonedx-library from the npm registry, installed
# into the build folder), listed in SHA256SUMS, and saying what the packages declare: the tool's
# version, and for each architecture the glibc, libstdc++ and libgcc versions of the .rpm's
# bundled() provides and the sources of the .deb's Built-Using field.
# Usage: tests/sbom_test.sh RELEASE_DIR NPM_DIR
set -euo pipefail
release=$1
npm_dir=$2
fail() { echo "FAIL: $*"; exit 1; }
[[ -f $release/SHA256SUMS ]] ||
  { echo "SKIP: no release in $release: the reproducible test builds it, as root"; exit 77; }

# The validator, pinned; its JSON validation needs ajv and its format plugins.
libraries=(@cyclonedx/cyclonedx-library@10.3.0 ajv@8.17.1 ajv-formats@3.0.1 ajv-formats-draft2019@1.6.1)
if [[ ! -f $npm_dir/node_modules/@cyclonedx/cyclonedx-library/package.json ]]; then
  mkdir -p "$npm_dir"
  npm install --prefix "$npm_dir" --no-save --no-audit --no-fund --ignore-scripts "${libraries[@]}" \
    > "$npm_dir/install.log" 2>&1 ||
    { tail -5 "$npm_dir/install.log"; echo "SKIP: needs the npm registry, to install ${libraries[*]}"; exit 77; }
fi

sboms=("$release"/quillfen-*.cdx.json)
[[ ${#sboms[@]} -eq 1 && -f ${sboms[0]} ]] || fail "not one SBOM in the release: ${sboms[*]}"
sbom=${sboms[0]}
(cd "$release" && grep -q " $(basename "$sbom")\$" SHA256SUMS && sha256sum --quiet --check SHA256SUMS) ||
  fail "SHA256SUMS does not vouch for $(basename "$sbom")"
echo "ok: $(basename "$sbom") is listed in SHA256SUMS"

# validate FILE: prints the validator's complaint and fails if the file is not valid.
validate() {
  NODE_PATH=$npm_dir/node_modules node -e '
    const CDX = require("@cyclonedx/cyclonedx-library");
    const validator = new CDX.Validation.JsonStrictValidator(CDX.Spec.Version.v1dot5);
    validator.validate(require("fs").readFileSync(process.argv[1], "utf8")).then((errors) => {
      if (errors !== null) { console.log(JSON.stringify(errors, null, 2)); process.exit(1); }
    }, (error) => { console.log(String(error)); process.exit(2); });
  ' "$1"
}
validate "$sbom" || fail "not valid CycloneDX 1.5"
# The validator rejects a component of a type the format lacks: it really reads the schema.
broken=$(mktemp)
trap 'rm -f "$broken"' EXIT
sed '0,/"type": "library"/s//"type": "no-such-type"/' "$sbom" > "$broken"
status=0
validate "$broken" > /dev/null || status=$?
[[ $status == 1 ]] || fail "the validator accepted a component of no CycloneDX type (status $status)"
echo "ok: valid CycloneDX 1.5 (JSON, strict schema), and a broken copy is refused"

# What the packages declare, read from them, against the SBOM.
python3 - "$sbom" "$release" <<'PY'
import json, re, subprocess, sys
from pathlib import Path
sbom, release = json.load(open(sys.argv[1])), Path(sys.argv[2])
def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()
def fail(message):
    print("FAIL:", message)
    sys.exit(1)
licences = {"glibc": "LGPL-2.1-or-later", "libstdc++": "GPL-3.0-or-later WITH GCC-exception-3.1",
            "libgcc": "GPL-3.0-or-later WITH GCC-exception-3.1"}
tool = sbom["metadata"]["component"]
debs = sorted(release.glob("*.deb"))
version = {run("dpkg-deb", "--field", str(deb), "Version") for deb in debs}
if version != {tool["version"]}:
    fail(f"the tool's version {tool['version']}, the packages' {version}")
if tool["licenses"] != [{"license": {"name": "Proprietary"}}]:
    fail(f"the tool's licence: {tool['licenses']}")
by_arch = {next(p["value"] for p in c["properties"] if p["name"] == "quillfen:architecture"): c
           for c in sbom["components"]}
rpm_arch = {"amd64": "x86_64", "arm64": "aarch64"}
for deb in debs:
    arch = run("dpkg-deb", "--field", str(deb), "Architecture")
    rpm = release / f"quillfen-{tool['version']}-1.{rpm_arch[arch]}.rpm"
    if arch not in by_arch:
        fail(f"no component for {arch}")
    component = by_arch[arch]
    if component["version"] != tool["version"]:
        fail(f"{arch}: version {component['version']}")
    provides = dict(re.findall(r"^bundled\(([^)]+)\) = (\S+)$",
                               run("rpm", "-qp", "--provides", str(rpm)), re.MULTILINE))
    built_using = set(re.findall(r"([^ ,]+ \(= [^)]+\))", run("dpkg-deb", "--field", str(deb), "Built-Using")))
    embedded = {c["name"]: c for c in component["components"]}
    if set(embedded) != set(licences) or set(provides) != set(licences):
        fail(f"{arch}: embeds {sorted(embedded)}, the .rpm provides bundled {sorted(provides)}")
    named_sources = set()
    for name, library in embedded.items():
        if library["version"] != provides[name]:
            fail(f"{arch} {name}: {library['version']}, the .rpm: bundled({name}) = {provides[name]}")
        if library["licenses"] != [{"expression": licences[name]}]:
            fail(f"{arch} {name}: licence {library['licenses']}")
        source = next(p["value"] for p in library["properties"] if p["name"] == "quillfen:built-using")
        if source not in built_using:
            fail(f"{arch} {name}: source {source}, the .deb's Built-Using: {sorted(built_using)}")
        named_sources.add(source)
    if named_sources != built_using:
        fail(f"{arch}: the SBOM names the sources {sorted(named_sources)}, Built-Using {sorted(built_using)}")
    print(f"ok: {arch}: " + ", ".join(f"{n} {embedded[n]['version']}" for n in sorted(embedded))
          + f"; Built-Using: {', '.join(sorted(built_using))}")
if len(by_arch) != len(debs):
    fail(f"components for {sorted(by_arch)}, packages for {len(debs)} architectures")
PY
