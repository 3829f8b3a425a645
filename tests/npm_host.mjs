// A host application in an empty project with nothing but @vellane/client
// and this platform's package from npm: the client finds the programs in
// that package and drives the three of them.
//   node npm_host.mjs AUDIO_FILE     (VELLANE_SPEECH_MODEL_SOURCE: the models)
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, sep } from "node:path";

import { Monitor, Speech, Tunnel, platformPackage, programPath } from "@vellane/client";

const audio = process.argv[2];
const scratch = mkdtempSync(join(tmpdir(), "npm-host-"));
try {
  for (const name of ["qm_resource_monitor", "vellane-tunnel", "vellane-apple-speech"]) {
    assert.ok(programPath(name).includes(`${sep}node_modules${sep}${platformPackage()}${sep}bin${sep}`), programPath(name));
  }

  const monitor = await Monitor.start();
  await monitor.configure({ rootPid: process.pid, sampleIntervalMs: 0 });
  const snapshot = await monitor.sampleNow();
  assert.ok(snapshot.processes.some((p) => p.pid === process.pid), "the host is in its own snapshot");
  await monitor.shutdown();

  const tunnel = await Tunnel.start({ mode: "mirror", token: "npm-host-token-0123456789", stateDir: join(scratch, "state"),
                                      listenLocal: "127.0.0.1:0" });
  assert.match(tunnel.ready.listenAddr, /^127\.0\.0\.1:\d+$/);
  assert.match(tunnel.ready.sshHostKey, /^ssh-ed25519 /);
  await tunnel.stop();

  const speech = new Speech({ env: { ...process.env, VELLANE_SPEECH_ASSETS: join(scratch, "assets") } });
  assert.equal(await speech.prepare("en-US"), "en-US");
  const text = await speech.transcribe("en-US", audio);
  assert.match(text.toLowerCase(), /ask not what your country can do for you/);
  console.log(`check-release: npm: ${platformPackage()} with @vellane/client ran the monitor, a tunnel and a transcription`);
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
