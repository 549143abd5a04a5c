# SPDX-License-Identifier: MIT
# schema.sh DIR: the manifests in deploy/kubernetes/ against the Kubernetes
# API's schemas, as npm's kubernetes-models carries them (installed in DIR
# once, at pinned versions), strictly, as an API server with strict field
# validation checks them: no field the schemas don't know, and the server's
# own rules on values (validate-manifests.mjs). Then the check itself is
# checked: manifests broken in ways the server forbids must be rejected.
set -euo pipefail
dir=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v node >/dev/null && command -v npm >/dev/null || fail "node and npm are needed for the schema check"
models=kubernetes-models@5.1.0 yaml=yaml@2.8.1
# The SBOMs' check: CycloneDX's own library and the JSON schema validator it
# uses.
sbom="@cyclonedx/cyclonedx-library@10.3.0 ajv@8.17.1 ajv-formats@3.0.1 ajv-formats-draft2019@1.6.1"
# npm's own cache beside the modules, whatever HOME is (CI may have none).
export npm_config_cache=$dir.npm-cache
if [ "$(cat "$dir/installed" 2>/dev/null)" != "$models $yaml $sbom" ]; then
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && HOME=${HOME:-$dir} npm install --no-audit --no-fund --silent --no-save "$models" "$yaml" $sbom </dev/null) \
    || fail "npm install $models $yaml $sbom failed"
  echo "$models $yaml $sbom" >"$dir/installed"
fi
check() { node tests/deploy/validate-manifests.mjs "$dir" "$@"; }

manifests=(deploy/kubernetes/{namespace,deployment,service,pdb,hpa,networkpolicy}.yaml)
check "${manifests[@]}" || fail "the manifests don't match the API's schemas"
kinds=$(grep -h '^kind:' "${manifests[@]}" | sort | tr '\n' ' ')
[ "$kinds" = "kind: Deployment kind: HorizontalPodAutoscaler kind: Namespace kind: NetworkPolicy kind: PodDisruptionBudget kind: Service " ] \
  || fail "deploy/kubernetes/ holds: $kinds"

# `kubectl apply -k` applies what the kustomization lists: all six.
listed=$(sed -n '/^resources:/,/^[a-z]/s/^  - //p' deploy/kubernetes/kustomization.yaml | sort | tr '\n' ' ')
[ "$listed" = "deployment.yaml hpa.yaml namespace.yaml networkpolicy.yaml pdb.yaml service.yaml " ] \
  || fail "deploy/kubernetes/kustomization.yaml lists: $listed"

# What holds across the objects (tests/deploy/manifest-rules.mjs).
rules() { node tests/deploy/manifest-rules.mjs "$dir" "$1"; }
rules deploy/kubernetes || fail "the manifests break a rule across them"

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
deployment.yaml|s/periodSeconds: 2$/periodSeconds: two/|a probe period that isn't a number
deployment.yaml|s/seconds: 5$/seconds: five/|a preStop sleep that isn't a number
networkpolicy.yaml|s/policyTypes: \[Ingress, Egress\]/policyTypes: Ingress/|policy types that aren't a list
namespace.yaml|s/^kind: Namespace/kind: Namespaces/|a kind that doesn't exist
deployment.yaml|/^  selector:/,/^  strategy:/{/^  strategy:/!d}|no selector
service.yaml|s/protocol: TCP/protocol: 8080/|a protocol that isn't a string
pdb.yaml|s/^apiVersion: policy\/v1/apiVersion: policy\/v9/|an API version that doesn't exist
hpa.yaml|s/^  maxReplicas: 12/  maxReplicas: twelve/|a replica limit that isn't a number
deployment.yaml|s/readOnlyRootFilesystem:/readOnlyRootFileSystem:/|a misspelt field, which strict validation rejects
service.yaml|s/^  type: ClusterIP/  type: ClusterIP\n  sessionAfinity: None/|a field no Service has
deployment.yaml|s/maxSkew: 1$/maxSkew: 0/|a spread whose maxSkew is 0, which the server rejects
hpa.yaml|s/^  minReplicas: 3/  minReplicas: 13/|fewer replicas at most than at least
CASES
cases=$(sed -n '/^done <<.CASES.$/,/^CASES$/p' "$0" | grep -c '|' || true)

# Each rule, broken alone in a copy of the whole folder, must be caught, by
# the rules and not already by the schemas (the kustomization has none).
while IFS='|' read -r file edit why; do
  rm -rf "$work/k" && cp -r deploy/kubernetes "$work/k"
  sed -i "$edit" "$work/k/$file"
  ! cmp -s "$work/k/$file" "deploy/kubernetes/$file" || fail "'$edit' changes nothing in $file"
  [ "$file" = kustomization.yaml ] || check "$work/k/$file" >/dev/null || fail "$file with $why no longer passes the schema check, so the rule isn't what catches it"
  if rules "$work/k" >"$work/out"; then
    fail "manifests with $why passed the rules: $(cat "$work/out")"
  fi
done <<'RULES'
deployment.yaml|s/^  selector:/  replicas: 3\n  selector:/|replicas beside the autoscaler
deployment.yaml|s/seconds: 5$/seconds: 15/|a preStop sleep as long as the grace period
deployment.yaml|/readinessProbe:/,/periodSeconds/{s/httpGet:/tcpSocket:/;/path: \//d}|a TCP readiness probe, which a stopped server passes
deployment.yaml|/livenessProbe:/,/periodSeconds/s/port: 8080/port: 9090/|a liveness probe of another port
deployment.yaml|/^          lifecycle:/,/seconds: 5/d|no preStop sleep
deployment.yaml|s/topologyKey: kubernetes.io\/hostname/topologyKey: topology.kubernetes.io\/zone/|replicas not spread over nodes
networkpolicy.yaml|s/port: 8080/port: 9090/|ingress on another port
networkpolicy.yaml|s/egress: \[\]/egress: [{}]/|egress to anywhere
service.yaml|s/app.kubernetes.io\/name: greeting$/app.kubernetes.io\/name: other/|a Service that selects other pods
kustomization.yaml|s/^namespace: greeting/namespace: elsewhere/|a namespace nothing makes
kustomization.yaml|s/- name: localhost\/greeting/- name: greeting/|images: that don't name the Deployment's image
RULES
rule_cases=$(sed -n '/^done <<.RULES.$/,/^RULES$/p' "$0" | grep -c '|' || true)
echo "schema check (npm $models): the six manifests are valid; $cases broken ones are rejected;" \
     "the rules across them hold, and $rule_cases manifests each breaking one are caught"
