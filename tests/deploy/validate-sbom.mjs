// SPDX-License-Identifier: MIT
// node validate-sbom.mjs MODULES FILE...: checks each file against the
// CycloneDX 1.5 JSON schema, strictly (no property the schema doesn't know),
// with the CycloneDX project's own validator (npm's
// @cyclonedx/cyclonedx-library, installed in MODULES). Prints one line per
// file; exits 1 if any isn't valid.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";

const [modules, ...files] = process.argv.slice(2);
const require = createRequire(path.join(modules, "node_modules", "x.js"));
const CDX = require("@cyclonedx/cyclonedx-library");

const validator = new CDX.Validation.JsonStrictValidator(CDX.Spec.Version.v1dot5);
let failed = false;
for (const file of files) {
  const errors = await validator.validate(readFileSync(file, "utf8"));
  if (errors === null) {
    console.log(`${file}: valid CycloneDX 1.5`);
  } else {
    console.log(`${file}: not valid CycloneDX 1.5: ${JSON.stringify(errors).slice(0, 600)}`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
