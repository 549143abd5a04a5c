# SPDX-License-Identifier: MIT
# The image packaging/Dockerfile builds, by the README's podman build and tag
# lines as they stand there: made offline, tagged with the build's own tag,
# the same layer when built again without the cache, holding a valid SBOM,
# under 2 MB, labelled with the tree's version, commit and licence, which its
# binary carries too, run as an unprivileged user, answering the greeting
# byte for byte; with --init, SIGTERM ends it at once.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
image=localhost/greeting:deploy-test
names=()
cleanup() { [ ${#names[@]} -eq 0 ] || podman rm -f -t 0 "${names[@]}" >/dev/null 2>&1 || true; }
trap cleanup EXIT

# From `podman build` to the tag line, continuation lines included.
readme=$(sed -n '/^    podman build -f packaging\/Dockerfile -t greeting /,/^    podman tag greeting /p' README.md | sed 's/^    //')
[ "$(grep -c '^podman ' <<<"$readme")" -eq 2 ] || fail "the README's podman build and tag lines weren't found: $readme"
log=$GREETING_DEPLOY_RUN/image-build.log
nice bash -euo pipefail -c "$readme" >"$log" 2>&1 || { tail -30 "$log"; fail "the README's podman build and tag lines failed: $readme"; }
# The tag is the build's own; the Deployment and the kustomization name the
# same image, at the release's tag, which a snapshot's replaces.
version=$(cmake -P packaging/version.cmake) revision=$(git rev-parse HEAD) tag=$(cmake -DFORM=tag -P packaging/version.cmake)
release=$(sed -n 's/^project(greeting VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
podman image exists "localhost/greeting:$tag" || fail "the README's lines didn't tag the image localhost/greeting:$tag"
deployed=$(sed -n 's/^ *image: *//p' deploy/kubernetes/deployment.yaml)
[ "$deployed" = "localhost/greeting:$release" ] || fail "the Deployment names $deployed, not localhost/greeting:$release"
[ "$(sed -n 's/^ *newTag: *"\(.*\)"$/\1/p' deploy/kubernetes/kustomization.yaml)" = "$release" ] \
  || fail "the kustomization's newTag isn't the release $release: $(grep newTag deploy/kubernetes/kustomization.yaml)"
grep -q '^      localhost/greeting=.*:"$(cmake -DFORM=tag -P ../../packaging/version.cmake)")$' README.md \
  || fail "the README's kustomize edit set image line doesn't set the Deployment's image to the build's tag"
podman tag "localhost/greeting:$tag" "$image"
echo "the README's lines built the image and tagged it localhost/greeting:$tag, the Deployment's image at this build's tag"

# Reproducible: the same lines again, without podman's cache, build the
# binary anew and give the same layer, digest and all.
again=$(sed -e 's/-t greeting /-t greeting-again --no-cache /' -e '/^podman tag /d' <<<"$readme")
nice bash -euo pipefail -c "$again" >"$log" 2>&1 || { tail -30 "$log"; fail "building the image again failed: $again"; }
first=$(podman image inspect -f '{{.RootFS.Layers}}' "$image") second=$(podman image inspect -f '{{.RootFS.Layers}}' localhost/greeting-again:latest)
[ "$first" = "$second" ] || fail "two builds of one commit gave different layers: $first and $second"
podman rmi -f localhost/greeting-again:latest >/dev/null 2>&1 || true
echo "built again without the cache: the same layer, $first"

# The SBOM in the image: valid CycloneDX, naming this build and the Debian
# packages the build stage's static link took.
podman create --name greeting-sbom "$image" >/dev/null
podman cp greeting-sbom:/greeting.cdx.json "$GREETING_DEPLOY_RUN/image.cdx.json" || { podman rm -f greeting-sbom >/dev/null; fail "the image holds no /greeting.cdx.json"; }
podman rm -f greeting-sbom >/dev/null
bash tests/deploy/sbom.sh "$GREETING_DEPLOY_CACHE/npm" static "$version" "$GREETING_DEPLOY_RUN/image.cdx.json" \
  || fail "the image's SBOM: $(cat "$GREETING_DEPLOY_RUN/image.cdx.json")"

# Which build it is: the labels say what the tree's version and commit are.
while IFS='|' read -r label expected; do
  actual=$(podman image inspect -f "{{index .Labels \"$label\"}}" "$image")
  [ "$actual" = "$expected" ] || fail "label $label is '$actual', expected '$expected'"
done <<CASES
org.opencontainers.image.version|$version
org.opencontainers.image.revision|$revision
org.opencontainers.image.licenses|MIT
org.opencontainers.image.source|$(sed -n 's/^ARG SOURCE=//p' packaging/Dockerfile)
CASES
echo "labels: version $version, revision $revision, licence MIT"

size=$(podman image inspect -f '{{.Size}}' "$image")
echo "image size: $size bytes"
[ "$size" -lt 2000000 ] || fail "the image is $size bytes, over 2 MB"
layers=$(podman image inspect -f '{{len .RootFS.Layers}}' "$image")
[ "$layers" -eq 1 ] || fail "the image has $layers layers, expected one of the binary and its SBOM"

names+=(greeting-image)
podman run -d --init --name greeting-image "$image" >/dev/null
ip=$(container_ip greeting-image)
wait_for 10 greets "http://$ip:8080/" || fail "the container never answered on $ip:8080: $(podman logs greeting-image 2>&1)"

# The server's process, seen from here: an unprivileged user and group.
pid=$(podman top greeting-image hpid,comm | awk '$2 == "greeting" {print $1}')
[ -n "$pid" ] || fail "no greeting process in the container: $(podman top greeting-image hpid,comm)"
read -r _ ruid euid _ _ <<<"$(grep '^Uid:' "/proc/$pid/status")"
read -r _ rgid egid _ _ <<<"$(grep '^Gid:' "/proc/$pid/status")"
[ "$ruid $euid $rgid $egid" = "65534 65534 65534 65534" ] \
  || fail "the server runs as uid $ruid/$euid gid $rgid/$egid, expected 65534"
echo "the server runs as uid and gid 65534"
# The binary it runs carries the same version and commit.
note=$(strings "/proc/$pid/exe" | grep '^greeting ' || true)
[ "$note" = "greeting $version ($revision)" ] || fail "the running binary's version note: '$note', expected 'greeting $version ($revision)'"
readelf -n "/proc/$pid/exe" | grep '^  greeting ' >/dev/null || fail "readelf -n lists no note of the owner greeting: $(readelf -n "/proc/$pid/exe")"
echo "its binary's version note: $note"

# The answer as sent, the Date value masked.
answer=$(curl -s -i "http://$ip:8080/any/path?q=1" | sed 's/^Date: .*\r$/Date: X\r/')
expected=$(printf 'HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 12\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello World!')
[ "$answer" = "$expected" ] || fail "the container answered: $(printf '%q' "$answer")"
[ "$(podman logs greeting-image 2>&1)" = "listening port 8080" ] \
  || fail "the container's output: $(podman logs greeting-image 2>&1)"
echo "the container answers the greeting as sent"

# With --init, the init process passes SIGTERM on, and the server ends at once,
# by the signal.
start=$(date +%s%N)
podman kill --signal TERM greeting-image >/dev/null
ended() { [ "$(podman inspect -f '{{.State.Running}}' greeting-image)" = false ]; }
wait_for 5 ended || fail "SIGTERM with --init didn't end the container within 5 s"
code=$(podman inspect -f '{{.State.ExitCode}}' greeting-image)
ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$code" = 143 ] || fail "after SIGTERM the container exited $code, expected 143 (the server killed by SIGTERM)"
echo "SIGTERM with --init ended it in $ms ms, by the signal (exit 143)"
