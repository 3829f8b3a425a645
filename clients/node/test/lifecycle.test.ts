import * as assert from "node:assert/strict";
import { spawn } from "node:child_process";
import * as path from "node:path";
import { test } from "node:test";

import { alive, waitFor } from "./helpers";

// The host's Node.js process starts the three programs and goes away.
async function ownerWithPrograms(how: "wait" | "leave") {
  const owner = spawn(process.execPath, [path.join(__dirname, "fixtures/owner.js"), how], { stdio: ["ignore", "pipe", "inherit"] });
  const line = await new Promise<string>((resolve, reject) => {
    let text = "";
    owner.stdout.setEncoding("utf8");
    owner.stdout.on("data", (piece: string) => {
      text += piece;
      if (text.includes("\n")) resolve(text.split("\n")[0]);
    });
    owner.once("exit", () => reject(new Error(`owner ended: ${text}`)));
  });
  const programs = JSON.parse(line) as number[];
  assert.equal(programs.length, 3);
  return { owner, programs };
}

test("no program outlives a host that is killed outright", async () => {
  const { owner, programs } = await ownerWithPrograms("wait");
  owner.kill("SIGKILL");
  await waitFor(() => programs.every((pid) => !alive(pid)), 10_000, `the programs ${programs} to end`);
});

test("no program outlives a host that exits without stopping them", async () => {
  const { programs } = await ownerWithPrograms("leave");
  await waitFor(() => programs.every((pid) => !alive(pid)), 10_000, `the programs ${programs} to end`);
});
