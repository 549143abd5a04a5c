# SPDX-License-Identifier: MIT
# sbom.sh MODULES static|dynamic VERSION FILE [PACKAGES_FROM_HERE]: the SBOM a
# build made (packaging/sbom.cmake) is valid CycloneDX 1.5, checked strictly
# by the format's own validator (tests/deploy/validate-sbom.mjs), and says
# what it must: the server at VERSION, MIT, linked as asked, and the C
# library, the C++ library and the compiler's run-time library it links, each
# a Debian package, and the compiler that built it. With PACKAGES_FROM_HERE
# (the build ran on this machine), each package's version is the one
# installed here. A copy broken on purpose must be rejected.
set -euo pipefail
modules=$1 kind=$2 version=$3 file=$4 here=${5:-}
fail() { echo "FAIL: $*" >&2; exit 1; }
node "$(dirname "$0")/validate-sbom.mjs" "$modules" "$file" || fail "$file isn't valid CycloneDX"
python3 - "$kind" "$version" "$file" "$here" <<'PY' || fail "$file doesn't say what it must"
import json, subprocess, sys
kind, version, path, here = sys.argv[1:]
bom = json.load(open(path))
main = bom["metadata"]["component"]
props = {p["name"]: p["value"] for p in main["properties"]}
assert main["name"] == "greeting" and main["version"] == version, f"the server: {main['name']} {main['version']}, expected {version}"
assert main["licenses"] == [{"license": {"id": "MIT"}}], main["licenses"]
assert props["greeting:linkage"] == kind, props
linked = [c for c in bom["components"] if c["scope"] == "required"]
names = {c["name"] for c in linked}
want = {"static": ["libc6-dev", "libstdc++-", "libgcc-"], "dynamic": ["libc6", "libstdc++6", "libgcc-s1"]}[kind]
for prefix in want:
    assert any(n == prefix or (prefix.endswith("-") and n.startswith(prefix)) for n in names), f"no {prefix} among {sorted(names)}"
assert all(c["properties"][0]["value"] in ("static", "dynamic") for c in linked)
compilers = [c for c in bom["components"] if c["scope"] == "excluded"]
assert len(compilers) == 1 and compilers[0]["name"].startswith("g++"), compilers
if here:
    for c in linked + compilers:
        installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", c["name"]], capture_output=True, text=True).stdout
        assert installed == c["version"], f"{c['name']} {c['version']} in the SBOM, {installed} installed"
print(f"{path}: greeting {version}, linked {kind}ally with " + ", ".join(f"{c['name']} {c['version']}" for c in linked)
      + f"; built by {compilers[0]['name']} {compilers[0]['version']}")
PY
broken=$(mktemp)
trap 'rm -f "$broken"' EXIT
sed 's/"scope": "required"/"scope": "needed"/' "$file" >"$broken"
! node "$(dirname "$0")/validate-sbom.mjs" "$modules" "$broken" >/dev/null || fail "an SBOM with a scope CycloneDX doesn't have passed the check"
