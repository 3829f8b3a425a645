import * as assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import * as path from "node:path";
import { test } from "node:test";

const compile = (project: string) => {
  const tsc = require.resolve("typescript/bin/tsc");
  return spawnSync(process.execPath, [tsc, "-p", path.resolve(__dirname, "../../test/types", project)], { encoding: "utf8" });
};

test("the published declarations refuse misspelt events, wrong listeners and internals", () => {
  const run = compile("tsconfig.json");
  assert.equal(run.status, 0, run.stdout + run.stderr);
});

test("a host compiles with the oldest @types/node the package accepts", () => {
  // The package's peer dependency names it; older ones have no typed events.
  const wanted = require("../../package.json").peerDependencies["@types/node"];
  assert.equal(wanted, `>=${require("@types/node-oldest/package.json").version}`);
  const run = compile("tsconfig-oldest.json");
  assert.equal(run.status, 0, run.stdout + run.stderr);
});
