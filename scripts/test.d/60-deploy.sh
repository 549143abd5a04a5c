# SPDX-License-Identifier: MIT
# Deployment, tried for real: the Debian package checked by lintian, its SBOM
# by CycloneDX's validator; the image
# built from packaging/Dockerfile with podman and run; the Kubernetes manifests
# in deploy/kubernetes/ checked against the API's schemas and played by
# podman as the README says; the systemd unit run by systemd in a container,
# and the package upgraded, rolled back, removed and purged there; replicas
# behind HAProxy losing one of them under load, then replaced one by one under
# load without a request lost; and the README's nginx server block beside
# Debian's default site.
#
# Everything runs offline once the packages are installed: podman's base image
# is made from Debian's packages with mmdebstrap and kept, with podman's image
# store and the schema checker, in $GREETING_TEST_CACHE
# (/var/cache/greeting-test), outside the work tree, so a second run builds
# nothing it already has. The containers, the pods, podman's bridge and the
# load balancer all live in private network, mount and PID namespaces that end
# with the stage: nothing outside is touched.
#
# Where the machine can't run containers the stage says why and is skipped;
# under CI=true that is a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
cache=${GREETING_TEST_CACHE:-/var/cache/greeting-test}

say() { echo "60-deploy: $*"; }
fail() { echo "60-deploy: FAIL: $*" >&2; exit 1; }
skip() {
  if [ "${CI:-}" = true ]; then fail "required in CI, but: $*"; fi
  say "SKIP: $*"
  exit 0
}

[ "$(id -u)" -eq 0 ] || skip "containers here need root (podman with runc, network namespaces)"
command -v apt-get >/dev/null || skip "no apt-get to install podman and the rest with"

# What the stage needs, installed only when missing. Another apt-get may hold
# the lock for a while (a parallel build installing its own tools).
export DEBIAN_FRONTEND=noninteractive
need=()
for pkg in podman buildah runc catatonit netavark aardvark-dns iptables mmdebstrap lintian haproxy wrk curl iproute2 util-linux python3 \
           cmake g++ make dpkg-dev binutils systemd nodejs npm; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
# A Node.js from elsewhere with its own npm will do for the schema check.
if [[ " ${need[*]} " == *" nodejs "* || " ${need[*]} " == *" npm "* ]] && command -v node >/dev/null && command -v npm >/dev/null; then
  read -ra need <<<"$(printf '%s\n' "${need[@]}" | grep -vx -e nodejs -e npm | tr '\n' ' ')"
fi
if [ ${#need[@]} -gt 0 ]; then
  say "installing ${need[*]}"
  apt-get -o DPkg::Lock::Timeout=600 update -qq </dev/null
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}" </dev/null >/dev/null
fi

# Can this machine run containers at all?
unshare --net --mount --pid --fork true 2>/dev/null || skip "namespaces can't be made here (unshare --net --mount --pid failed)"
[ -d /sys/fs/cgroup ] && [ -n "$(ls /sys/fs/cgroup)" ] || skip "no cgroup file system mounted: containers can't be confined"

# The packages, the default one and the static one, each built from this
# tree in its own build tree, then checked by lintian. The default one is
# the one installed under systemd below; the same tree also packs the release
# this tree's version is a snapshot after, which the systemd test rolls back
# to and upgrades from (the two binaries differ in their version note).
started=$SECONDS
package() {  # package TREE CMAKE_ARGS...: builds TREE and sets $deb to its package
  local tree=$1
  shift
  mkdir -p "$tree"
  cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >"$tree/deploy-configure.log" 2>&1 \
    || { cat "$tree/deploy-configure.log"; fail "configuring $tree failed"; }
  nice cmake --build "$tree" -j2 >"$tree/deploy-build.log" 2>&1 \
    || { cat "$tree/deploy-build.log"; fail "building $tree failed"; }
  rm -f "$tree"/greeting*.deb
  (cd "$tree" && nice cpack -G DEB) >"$tree/deploy-cpack.log" 2>&1 || { cat "$tree/deploy-cpack.log"; fail "cpack in $tree failed"; }
  deb=$(echo "$tree"/greeting*.deb)
  [ -f "$deb" ] || fail "cpack made no greeting*.deb in $tree"
}
package build-deploy-static -DGREETING_STATIC=ON -DGREETING_BUILD_VERSION=
bash tests/deploy/lintian.sh "$deb"
static_deb=$deb
release=$(sed -n 's/^project(greeting VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
package build-deploy "-DGREETING_BUILD_VERSION=$release"
mkdir -p build-deploy/release && rm -f build-deploy/release/*.deb && mv "$deb" build-deploy/release/
old_deb=$(echo build-deploy/release/greeting*.deb)
package build-deploy -DGREETING_BUILD_VERSION=
bash tests/deploy/lintian.sh "$deb"
[ "$(basename "$static_deb")" != "$(basename "$deb")" ] || fail "the static and the default package have one file name: $(basename "$deb")"
version=$(cmake -P packaging/version.cmake)
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version $(dpkg-deb -f "$deb" Version) isn't the tree's, $version"
say "packages: $(basename "$deb"), $(basename "$static_deb"), and the release's, $(basename "$old_deb")"

# The base image: Debian 12 with the image's build tools and systemd, made
# once from Debian's packages. Its name holds what it was made with, so a
# change of the list makes a new one.
base_packages=cmake,g++,make,systemd,systemd-sysv,iproute2
base_key=$(echo "bookworm minbase $base_packages" | sha256sum | cut -c1-12)
base_tar=$cache/debian-bookworm-$base_key.tar
mkdir -p "$cache"
if [ ! -s "$base_tar" ]; then
  say "making the Debian 12 base image with mmdebstrap (kept as $base_tar)"
  rm -rf "$cache"/debian-bookworm-*.tar "$base_tar.part"
  nice mmdebstrap --quiet --format=tar --variant=minbase --aptopt='Acquire::Check-Valid-Until "false"' \
    --include="$base_packages" bookworm "$base_tar.part" </dev/null >"$cache/mmdebstrap.log" 2>&1 \
    || { tail -20 "$cache/mmdebstrap.log"; rm -rf "$base_tar.part"; fail "mmdebstrap failed"; }
  mv "$base_tar.part" "$base_tar"
fi

# nginx as Debian ships it, default site and all, in an image of its own, made
# the same way and kept beside the base.
nginx_key=$(echo "bookworm minbase nginx" | sha256sum | cut -c1-12)
nginx_tar=$cache/nginx-bookworm-$nginx_key.tar
if [ ! -s "$nginx_tar" ]; then
  say "making the Debian 12 nginx image with mmdebstrap (kept as $nginx_tar)"
  rm -rf "$cache"/nginx-bookworm-*.tar "$nginx_tar.part"
  nice mmdebstrap --quiet --format=tar --variant=minbase --aptopt='Acquire::Check-Valid-Until "false"' \
    --include=nginx bookworm "$nginx_tar.part" </dev/null >"$cache/mmdebstrap-nginx.log" 2>&1 \
    || { tail -20 "$cache/mmdebstrap-nginx.log"; rm -rf "$nginx_tar.part"; fail "mmdebstrap of nginx failed"; }
  mv "$nginx_tar.part" "$nginx_tar"
fi

# The schema checker: the Kubernetes API's object models, with their JSON
# schemas and validator, from npm, kept in the cache.
bash tests/deploy/schema.sh "$cache/npm"

# The SBOMs the two package builds made beside their packages.
bash tests/deploy/sbom.sh "$cache/npm" static "$version" build-deploy-static/greeting.cdx.json here
bash tests/deploy/sbom.sh "$cache/npm" dynamic "$version" build-deploy/greeting.cdx.json here

# podman's configuration for this run. crun refuses this kind of machine's
# mixed cgroup set-up, so runc; without CAP_SYS_RESOURCE podman can't raise
# the limits it would otherwise give each container, so lower ones. Images
# persist in the cache; the run's state goes with the namespace.
export GREETING_DEPLOY_RUN=/run/greeting-deploy
export GREETING_DEPLOY_CACHE=$cache GREETING_DEPLOY_BASE=$base_tar GREETING_DEPLOY_DEB=$source_dir/$deb
export GREETING_DEPLOY_DEB_OLD=$source_dir/$old_deb GREETING_DEPLOY_NGINX=$nginx_tar
say "setup took $((SECONDS - started)) s; the tests run in private namespaces"
exec unshare --net --mount --pid --fork --kill-child --mount-proc bash tests/deploy/run.sh
