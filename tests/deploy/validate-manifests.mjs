// SPDX-License-Identifier: MIT
// node validate-manifests.mjs MODULES FILE...: checks each Kubernetes object
// in the YAML files as an API server with strict field validation does:
// against the API's schema for its apiVersion and kind, as kubernetes-models
// (from npm, installed in MODULES) carries it; then for fields the schema
// doesn't know (a misspelt name), which the schemas let through but the
// server rejects; then for the server's own rules on values that the schemas
// don't express (a spread's maxSkew of at least 1, say). Prints one line per
// object; exits 1 if any object fails or has no known schema.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [modules, ...files] = process.argv.slice(2);
const require = createRequire(path.join(modules, "node_modules", "x.js"));
const YAML = require("yaml");
const models = path.dirname(require.resolve("kubernetes-models/package.json"));

// The JSON pointer of a path, as the validator's errors give it.
const pointer = (keys) => keys.map((k) => "/" + String(k).replaceAll("~", "~0").replaceAll("/", "~1")).join("");
const errorsOf = (Model, object) => {
  try {
    new Model(object).validate();
    return [];
  } catch (error) {
    return error.errors ?? [{ instancePath: "", message: error.message }];
  }
};

// The schemas accept properties they don't list. A field the schema knows is
// checked by it: given a value no type allows, it is rejected at its own
// path. A field it doesn't know isn't checked at all: that is the unknown
// field an API server's strict validation rejects.
function unknownFields(Model, object) {
  const unknown = [];
  const visit = (node, keys) => {
    if (Array.isArray(node)) {
      node.forEach((item, i) => visit(item, [...keys, i]));
    } else if (node && typeof node === "object") {
      for (const key of Object.keys(node)) {
        const copy = structuredClone(object);
        let parent = copy;
        for (const k of keys) parent = parent[k];
        parent[key] = Symbol("no type allows this");
        const at = pointer([...keys, key]);
        if (!errorsOf(Model, copy).some((e) => e.instancePath === at)) unknown.push(at);
        else visit(node[key], [...keys, key]);
      }
    }
  };
  visit(object, []);
  return unknown;
}

// What the API server validates beyond the schemas, for the kinds deployed
// here: each rule gives the values it finds and whether each is allowed.
const podSpec = (o) => (o.kind === "Deployment" ? o.spec?.template?.spec : undefined);
const serverRules = [
  ["topologySpreadConstraints[].maxSkew must be at least 1",
    (o) => (podSpec(o)?.topologySpreadConstraints ?? []).map((c) => [c.maxSkew, c.maxSkew >= 1])],
  ["a container's ports must be 1 to 65535",
    (o) => (podSpec(o)?.containers ?? []).flatMap((c) => c.ports ?? []).map((p) => [p.containerPort, p.containerPort >= 1 && p.containerPort <= 65535])],
  ["a liveness probe's successThreshold must be 1",
    (o) => (podSpec(o)?.containers ?? []).filter((c) => c.livenessProbe?.successThreshold !== undefined).map((c) => [c.livenessProbe.successThreshold, c.livenessProbe.successThreshold === 1])],
  ["a probe's periods, time-outs and thresholds must be at least 1",
    (o) => (podSpec(o)?.containers ?? []).flatMap((c) => [c.readinessProbe, c.livenessProbe, c.startupProbe]).filter(Boolean)
      .flatMap((p) => ["periodSeconds", "timeoutSeconds", "successThreshold", "failureThreshold"].filter((k) => p[k] !== undefined).map((k) => [p[k], p[k] >= 1]))],
  ["a Service's ports must be 1 to 65535",
    (o) => (o.kind === "Service" ? o.spec?.ports ?? [] : []).map((p) => [p.port, p.port >= 1 && p.port <= 65535])],
  ["minReplicas must be at least 1 and at most maxReplicas",
    (o) => (o.kind === "HorizontalPodAutoscaler" ? [[`${o.spec.minReplicas}..${o.spec.maxReplicas}`, (o.spec.minReplicas ?? 1) >= 1 && (o.spec.minReplicas ?? 1) <= o.spec.maxReplicas]] : [])],
];

let failed = false;
for (const file of files) {
  for (const doc of YAML.parseAllDocuments(readFileSync(file, "utf8"))) {
    if (doc.errors.length) {
      console.log(`${file}: not YAML: ${doc.errors[0].message}`);
      failed = true;
      continue;
    }
    const object = doc.toJS();
    if (!object) continue;
    const { apiVersion, kind } = object;
    const name = `${file}: ${kind} ${object.metadata?.name ?? "(no name)"}`;
    // The core group's objects (apiVersion v1) sit in v1/, the others in GROUP/VERSION/.
    const module = path.join(models, ...String(apiVersion).split("/"), `${kind}.js`);
    let Model;
    try {
      const exports = await import(pathToFileURL(module));
      Model = exports[kind];
    } catch {
      console.log(`${name}: no schema for ${apiVersion} ${kind}`);
      failed = true;
      continue;
    }
    try {
      new Model(object).validate();
    } catch (error) {
      console.log(`${name}: ${error.message}`);
      failed = true;
      continue;
    }
    const unknown = unknownFields(Model, object);
    const broken = serverRules.flatMap(([rule, values]) => values(object).filter(([, ok]) => !ok).map(([v]) => `${rule} (${v})`));
    if (unknown.length || broken.length) {
      for (const at of unknown) console.log(`${name}: unknown field ${at}`);
      for (const what of broken) console.log(`${name}: ${what}`);
      failed = true;
      continue;
    }
    console.log(`${name}: valid ${apiVersion} ${kind}, no unknown field`);
  }
}
process.exit(failed ? 1 : 0);
