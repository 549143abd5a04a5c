// SPDX-License-Identifier: MIT
// node manifest-rules.mjs MODULES DIR: what the API's schemas can't say about
// the objects DIR/kustomization.yaml lists, checked across them. Each rule is
// a way the deployment goes wrong that every object alone would still pass.
// Prints each broken rule; exits 1 if any is.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";

const [modules, dir] = process.argv.slice(2);
const require = createRequire(path.join(modules, "node_modules", "x.js"));
const YAML = require("yaml");
const load = (file) => YAML.parseAllDocuments(readFileSync(path.join(dir, file), "utf8")).map((d) => d.toJS()).filter(Boolean);

const kustomization = load("kustomization.yaml")[0];
const objects = kustomization.resources.flatMap(load);
const one = (kind) => objects.filter((o) => o.kind === kind);
const broken = [];
const rule = (ok, what) => { if (!ok) broken.push(what); };
const matches = (selector, labels) =>
  !!selector && Object.entries(selector.matchLabels ?? selector).every(([k, v]) => labels[k] === v);

const [deployment] = one("Deployment");
const pod = deployment.spec.template;
const labels = pod.metadata.labels;
const [container] = pod.spec.containers;
const port = container.ports.find((p) => p.containerPort === 8080);
rule(port, "the container declares no port 8080");

// The autoscaler owns the replica count: one in the Deployment is put back on
// every apply, undoing its scaling.
for (const hpa of one("HorizontalPodAutoscaler")) {
  rule(hpa.spec.scaleTargetRef.kind === "Deployment" && hpa.spec.scaleTargetRef.name === deployment.metadata.name,
    `the HorizontalPodAutoscaler scales ${hpa.spec.scaleTargetRef.kind} ${hpa.spec.scaleTargetRef.name}, not the Deployment`);
  rule(deployment.spec.replicas === undefined, `the Deployment sets replicas (${deployment.spec.replicas}) beside the HorizontalPodAutoscaler`);
}

// A stopped or hung server still accepts connections: only a request tells.
for (const name of ["readinessProbe", "livenessProbe"]) {
  const probe = container[name];
  rule(probe?.httpGet, `the ${name} isn't an HTTP request`);
  if (probe?.httpGet) {
    rule(probe.httpGet.port === 8080 || probe.httpGet.port === port?.name, `the ${name} asks port ${probe.httpGet.port}, not 8080`);
    rule((probe.httpGet.path ?? "/") === "/", `the ${name} asks ${probe.httpGet.path}`);
  }
}

// The pod is killed when the grace period ends, preStop or not: the sleep
// must end first, or SIGKILL cuts it short as requests still come.
const sleep = container.lifecycle?.preStop?.sleep?.seconds;
const grace = pod.spec.terminationGracePeriodSeconds ?? 30;
rule(sleep > 0, "no preStop sleep: the pod ends while it is still routed to");
rule(!(sleep >= grace), `the preStop sleep (${sleep} s) doesn't end within the grace period (${grace} s)`);

const spreads = pod.spec.topologySpreadConstraints ?? [];
rule(spreads.some((s) => s.topologyKey === "kubernetes.io/hostname" && matches(s.labelSelector, labels)),
  "the replicas aren't spread over nodes (no spread on kubernetes.io/hostname selecting the pods)");

for (const kind of ["Service", "PodDisruptionBudget"]) {
  for (const o of one(kind)) rule(matches(o.spec.selector, labels), `the ${kind}'s selector doesn't select the pods`);
}

// Connections in on 8080 only, none out.
const policies = one("NetworkPolicy");
rule(policies.length === 1, `${policies.length} NetworkPolicies`);
for (const np of policies) {
  rule(matches(np.spec.podSelector, labels), "the NetworkPolicy doesn't select the pods");
  rule(["Ingress", "Egress"].every((t) => np.spec.policyTypes?.includes(t)), "the NetworkPolicy doesn't govern both directions");
  const ports = (np.spec.ingress ?? []).flatMap((r) => r.ports ?? [{ port: "any" }]);
  rule(ports.length > 0 && ports.every((p) => (p.port === 8080 || p.port === port?.name) && (p.protocol ?? "TCP") === "TCP"),
    `the NetworkPolicy lets in ${JSON.stringify(ports)}, not TCP 8080 alone`);
  rule(Array.isArray(np.spec.egress) && np.spec.egress.length === 0, `the NetworkPolicy lets out ${JSON.stringify(np.spec.egress)}`);
}

// The kustomization puts everything in a namespace it makes, and maps the
// image the Deployment names.
rule(kustomization.namespace && one("Namespace").some((n) => n.metadata.name === kustomization.namespace),
  `the kustomization's namespace ${kustomization.namespace} isn't made by any of its resources`);
const image = container.image.replace(/:[^/:]+$/, "");
rule((kustomization.images ?? []).some((i) => i.name === image && i.newName && i.newTag),
  `the kustomization's images: don't map ${image} to a registry's name and tag`);

for (const what of broken) console.log(`${dir}: ${what}`);
if (!broken.length) console.log(`${dir}: ${objects.length} objects, every rule holds`);
process.exit(broken.length ? 1 : 0);
