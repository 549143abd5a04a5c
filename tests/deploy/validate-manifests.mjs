// SPDX-License-Identifier: MIT
// node validate-manifests.mjs MODULES FILE...: checks each Kubernetes object
// in the YAML files against the API's schema for its apiVersion and kind, as
// kubernetes-models (from npm, installed in MODULES) carries it. Prints one
// line per object; exits 1 if any object fails or has no known schema.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [modules, ...files] = process.argv.slice(2);
const require = createRequire(path.join(modules, "node_modules", "x.js"));
const YAML = require("yaml");
const models = path.dirname(require.resolve("kubernetes-models/package.json"));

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
      console.log(`${name}: valid ${apiVersion} ${kind}`);
    } catch (error) {
      console.log(`${name}: ${error.message}`);
      failed = true;
    }
  }
}
process.exit(failed ? 1 : 0);
