import * as assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";
import { test } from "node:test";

import { Monitor, ProgramNotFoundError, Speech, Tunnel, VellaneError, programPath } from "../src";
import { alive, childrenOf, scratchDir, waitFor } from "./helpers";

function comm(pid: number): string {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

// The host's Node.js process starts the three programs and goes away.
async function ownerWithPrograms(how: "wait" | "leave" | "trap") {
  // In a process group of its own, as a host started from a terminal is.
  const owner = spawn(process.execPath, [path.join(__dirname, "fixtures/owner.js"), how], { stdio: ["ignore", "pipe", "inherit"], detached: true });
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

test("a Ctrl-C that the host traps reaches none of its programs", async () => {
  const { owner, programs } = await ownerWithPrograms("trap");
  try {
    // The monitor and the tunnel, which run until stopped (the transcription
    // may end by itself at any moment).
    const living = programs.filter((pid) => /^(qm_resource_mon|vellane-tunnel)$/.test(comm(pid)));
    assert.equal(living.length, 2, `${programs.map(comm)}`);
    process.kill(-owner.pid!, "SIGINT");  // what a terminal sends its foreground group
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.ok(alive(owner.pid!));
    assert.deepEqual(living.filter((pid) => !alive(pid)), []);
  } finally {
    owner.kill("SIGKILL");
  }
  await waitFor(() => programs.every((pid) => !alive(pid)), 10_000, `the programs ${programs} to end`);
});

test("a program that is nowhere is an error that says where the client looked", async () => {
  const empty = scratchDir("bin");
  const saved = process.env.VELLANE_BIN_DIR;
  process.env.VELLANE_BIN_DIR = empty;
  try {
    await assert.rejects(Monitor.start(), (error: unknown) => {
      assert.ok(error instanceof ProgramNotFoundError);
      assert.equal(error.program, "qm_resource_monitor");
      assert.deepEqual(error.lookedIn, [`${path.join(empty, "qm_resource_monitor")} (VELLANE_BIN_DIR)`]);
      return true;
    });
    await assert.rejects(new Speech().available(), ProgramNotFoundError);
    // Unset, the client looks in this platform's package, then in the
    // repository's build.
    delete process.env.VELLANE_BIN_DIR;
    const found = programPath("vellane-tunnel");
    assert.ok(found.endsWith(path.join("build", "default", "bin", "vellane-tunnel")), found);
  } finally {
    if (saved === undefined) delete process.env.VELLANE_BIN_DIR;
    else process.env.VELLANE_BIN_DIR = saved;
  }
});

test("a program that never greets is killed when the start times out or is aborted", async () => {
  const mute = path.join(scratchDir("mute"), "mute");
  fs.writeFileSync(mute, "#!/bin/sh\nexec sleep 600\n", { mode: 0o755 });
  // Children of earlier tests may still be ending: only new ones count.
  const before = childrenOf(process.pid);
  const started = () => childrenOf(process.pid).filter((pid) => !before.includes(pid));
  await assert.rejects(Monitor.start({ path: mute, timeoutMs: 300 }), { name: "TimeoutError", code: "timed-out" });
  const aborting = new AbortController();
  try {
    const starting = Tunnel.start({ mode: "serve", token: "a-token-of-enough-length", stateDir: scratchDir("mute-state"), path: mute, signal: aborting.signal });
    starting.catch(() => {}); // asserted below, unless the wait fails first
    await waitFor(() => started().length > 0, 5000, "the program to start");
    aborting.abort();
    await assert.rejects(starting, { name: "AbortError", code: "aborted" });
  } finally {
    aborting.abort();
  }
  // Each rejection came once its program had ended.
  assert.deepEqual(started(), []);
});

test("a program inside a packed Electron app is started from its unpacked copy; a missing or unrunnable one is the client's error", async () => {
  // As electron-builder lays an app out: the archive is a file, what
  // asarUnpack names sits in a folder beside it.
  const resources = scratchDir("electron");
  fs.writeFileSync(path.join(resources, "app.asar"), "an archive, not a folder");
  const inArchive = path.join(resources, "app.asar", "node_modules", "@vellane", "sidecars", "bin");
  const unpacked = path.join(resources, "app.asar.unpacked", "node_modules", "@vellane", "sidecars", "bin");
  fs.mkdirSync(unpacked, { recursive: true });
  fs.copyFileSync(programPath("qm_resource_monitor"), path.join(unpacked, "qm_resource_monitor"));
  fs.chmodSync(path.join(unpacked, "qm_resource_monitor"), 0o755);
  {
    await using monitor = await Monitor.start({ path: path.join(inArchive, "qm_resource_monitor") });
    assert.equal(fs.readlinkSync(`/proc/${monitor.pid}/exe`), path.join(unpacked, "qm_resource_monitor"));
  }

  const missing = path.join(resources, "no-such-program");
  await assert.rejects(Monitor.start({ path: missing }), (error: unknown) => {
    assert.ok(error instanceof ProgramNotFoundError && error instanceof VellaneError, String(error));
    assert.equal(error.code, "program-not-found");
    assert.match(error.message, /no-such-program/);
    return true;
  });
  const unrunnable = path.join(resources, "not-executable");
  fs.writeFileSync(unrunnable, "#!/bin/sh\n", { mode: 0o644 });
  await assert.rejects(new Speech({ path: unrunnable }).available(), (error: unknown) => {
    assert.ok(error instanceof VellaneError, String(error));
    assert.equal(error.code, "program-not-executable");
    assert.match(error.message, /not-executable may not be run/);
    return true;
  });
});

// The client as npm installs it into a project (not in a checkout), its
// manifest as the release writes it: the packages of the targets named its
// optional dependencies; with the sidecar packages named installed, each
// with an empty vellane-tunnel.
function installedClient(name: string, targets: string[], sidecars: string[]): string {
  const project = scratchDir(name);
  const modules = path.join(project, "node_modules", "@vellane");
  fs.mkdirSync(path.join(modules, "client", "dist"), { recursive: true });
  fs.cpSync(path.resolve(__dirname, "../src"), path.join(modules, "client", "dist", "src"), { recursive: true });
  const manifest = JSON.parse(fs.readFileSync(path.resolve(__dirname, "../../package.json"), "utf8"));
  const optionalDependencies = Object.fromEntries(targets.map((t) => [`@vellane/sidecars-${t}`, manifest.version]));
  fs.writeFileSync(path.join(modules, "client", "package.json"), JSON.stringify({ ...manifest, optionalDependencies }));
  for (const sidecar of sidecars) {
    fs.mkdirSync(path.join(modules, sidecar, "bin"), { recursive: true });
    fs.writeFileSync(path.join(modules, sidecar, "package.json"), JSON.stringify({ name: `@vellane/${sidecar}` }));
    fs.writeFileSync(path.join(modules, sidecar, "bin", "vellane-tunnel"), "");
  }
  return project;
}

// Where the client in PROJECT finds the tunnel, on the platform and CPU given.
function tunnelFound(project: string, platform = process.platform, arch = process.arch): string {
  const code =
    `Object.defineProperty(process, "platform", { value: ${JSON.stringify(platform)} }); ` +
    `Object.defineProperty(process, "arch", { value: ${JSON.stringify(arch)} }); ` +
    'try { console.log(require("@vellane/client").programPath("vellane-tunnel")) } catch (e) { console.log(e.code + ": " + e.message) }';
  const run = spawnSync(process.execPath, ["-e", code], { cwd: project, encoding: "utf8", env: { ...process.env, VELLANE_BIN_DIR: "" } });
  return run.stdout.trim().replace(project + path.sep, "");
}

test("a Mac's own package is taken first, a universal app's package of both CPUs where it is missing", () => {
  const targets = ["darwin-arm64", "darwin-x64"];
  const own = path.join("node_modules", "@vellane", "sidecars-darwin-arm64", "bin", "vellane-tunnel");
  const universal = path.join("node_modules", "@vellane", "sidecars-darwin-universal", "bin", "vellane-tunnel");
  assert.equal(tunnelFound(installedClient("both", targets, ["sidecars-darwin-arm64", "sidecars-darwin-universal"]), "darwin", "arm64"), own);
  assert.equal(tunnelFound(installedClient("universal", targets, ["sidecars-darwin-universal"]), "darwin", "x64"), universal);
  // Elsewhere the Mac package is no stand-in.
  assert.match(tunnelFound(installedClient("linux", ["linux-x64"], ["sidecars-darwin-universal"]), "linux", "x64"), /^program-not-found: /);
});

test("installed without this platform's package, the client says so and how to install it", () => {
  // --omit=optional: no sidecar package is installed.
  const pkg = `@vellane/sidecars-${process.platform}-${process.arch}`;
  const project = installedClient("omitted", [`${process.platform}-${process.arch}`], []);
  const found = tunnelFound(project);
  assert.equal(
    found,
    `program-not-found: vellane-tunnel was not found; looked in: VELLANE_BIN_DIR (not set); ${pkg}, which is not installed: ` +
      `npm leaves it out with --omit=optional or --no-optional; install it with \`npm install ${pkg}\``,
  );
  assert.doesNotMatch(found, /build/);
});

test("the package's entry points: require and import give one client; its internals are not reachable", async () => {
  const project = path.resolve(__dirname, "../../../..");  // the workspace, where @vellane/client is linked
  const load = (code: string, type: "commonjs" | "module") =>
    spawnSync(process.execPath, ["--input-type", type, "-e", code], { cwd: project, encoding: "utf8" });
  const required = load('const c = require("@vellane/client"); console.log(typeof c.Monitor, typeof c.Tunnel, typeof c.VellaneError)', "commonjs");
  assert.equal(required.stdout, "function function function\n", required.stderr);
  const imported = load(
    'import { Monitor, VellaneError } from "@vellane/client"; import { createRequire } from "node:module"; ' +
      'const c = createRequire(process.cwd() + "/")("@vellane/client"); console.log(Monitor === c.Monitor, VellaneError === c.VellaneError)',
    "module",
  );
  assert.equal(imported.stdout, "true true\n", imported.stderr);
  const deep = load('require("@vellane/client/dist/src/program")', "commonjs");
  assert.match(deep.stderr, /ERR_PACKAGE_PATH_NOT_EXPORTED/);
  // The maps carry the sources, which the package does not.
  const map = JSON.parse(fs.readFileSync(path.resolve(__dirname, "../src/program.js.map"), "utf8"));
  assert.equal(map.sourcesContent?.length, 1);
  assert.match(map.sourcesContent[0], /export function programPath/);
});
