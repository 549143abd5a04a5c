# SPDX-License-Identifier: MIT
# schema.sh DIR: the manifests in deploy/kubernetes/ against the Kubernetes
# API's schemas, as npm's kubernetes-models carries them (installed in DIR
# once, at pinned versions). Then the check itself is checked: manifests
# broken in ways the schemas forbid must be rejected. The schemas give types,
# required fields and allowed values; they don't reject field names they
# don't know.
set -euo pipefail
dir=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v node >/dev/null && command -v npm >/dev/null || fail "node and npm are needed for the schema check"
models=kubernetes-models@5.1.0 yaml=yaml@2.8.1
# npm's own cache beside the modules, whatever HOME is (CI may have none).
export npm_config_cache=$dir.npm-cache
if [ "$(cat "$dir/installed" 2>/dev/null)" != "$models $yaml" ]; then
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && HOME=${HOME:-$dir} npm install --no-audit --no-fund --silent --no-save "$models" "$yaml" </dev/null) \
    || fail "npm install $models $yaml failed"
  echo "$models $yaml" >"$dir/installed"
fi
check() { node tests/deploy/validate-manifests.mjs "$dir" "$@"; }

manifests=(deploy/kubernetes/{deployment,service,pdb,hpa}.yaml)
check "${manifests[@]}" || fail "the manifests don't match the API's schemas"
kinds=$(grep -h '^kind:' "${manifests[@]}" | sort | tr '\n' ' ')
[ "$kinds" = "kind: Deployment kind: HorizontalPodAutoscaler kind: PodDisruptionBudget kind: Service " ] \
  || fail "deploy/kubernetes/ holds: $kinds"

# `kubectl apply -k` applies what the kustomization lists: all four.
listed=$(sed -n 's/^  - //p' deploy/kubernetes/kustomization.yaml | sort | tr '\n' ' ')
[ "$listed" = "deployment.yaml hpa.yaml pdb.yaml service.yaml " ] \
  || fail "deploy/kubernetes/kustomization.yaml lists: $listed"

# file | sed expression that breaks it | what the schema says of it
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
while IFS='|' read -r file edit why; do
  sed "$edit" "deploy/kubernetes/$file" >"$work/$file"
  ! cmp -s "$work/$file" "deploy/kubernetes/$file" || fail "'$edit' changes nothing in $file"
  if check "$work/$file" >"$work/out"; then
    fail "a $file with $why passed the schema check: $(cat "$work/out")"
  fi
done <<'CASES'
deployment.yaml|s/replicas: 3/replicas: three/|a replica count that isn't a number
deployment.yaml|/^  selector:/,/^  strategy:/{/^  strategy:/!d}|no selector
service.yaml|s/protocol: TCP/protocol: 8080/|a protocol that isn't a string
pdb.yaml|s/^apiVersion: policy\/v1/apiVersion: policy\/v9/|an API version that doesn't exist
hpa.yaml|s/^  maxReplicas: 12/  maxReplicas: twelve/|a replica limit that isn't a number
CASES
echo "schema check (npm $models): the four manifests are valid; 5 broken ones are rejected"
