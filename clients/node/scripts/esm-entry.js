// Writes dist/src/index.mjs, the client's entry for `import`: every name
// of the CommonJS entry, taken from it, so that a host that imports and one
// that requires share one copy of the client.
const fs = require("node:fs");
const path = require("node:path");

const entry = path.resolve(__dirname, "../dist/src/index.js");
const names = Object.keys(require(entry)).filter((name) => name !== "__esModule").sort();
const text =
  "// Made by scripts/esm-entry.js from index.js.\n" +
  'import client from "./index.js";\n\n' +
  `export const {\n${names.map((name) => `  ${name},`).join("\n")}\n} = client;\n`;
fs.writeFileSync(path.join(path.dirname(entry), "index.mjs"), text);
