import * as assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import * as path from "node:path";
import { test } from "node:test";

test("the published declarations refuse misspelt events, wrong listeners and internals", () => {
  const tsc = require.resolve("typescript/bin/tsc");
  const project = path.resolve(__dirname, "../../test/types/tsconfig.json");
  const run = spawnSync(process.execPath, [tsc, "-p", project], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stdout + run.stderr);
});
