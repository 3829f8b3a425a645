import * as assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import * as fs from "node:fs";
import * as net from "node:net";
import * as path from "node:path";
import { after, before, describe, test } from "node:test";

import { ProgramExitedError, RemoteShell, Tunnel, TunnelError, VellaneError } from "../src";
import { Transcript, alive, childrenOf, scratchDir, waitFor } from "./helpers";

const token = randomBytes(18).toString("base64");

describe("Tunnel against vellane-tunnel", () => {
  const dir = scratchDir("tunnel");
  let hub: Tunnel;
  let peer: Tunnel;
  let shells = 0;

  const open = async (extra: { cols?: number; rows?: number } = {}) => {
    const build = `build-${++shells}`;
    const shell = await hub.openShell({ build, machine: "m", peerAddr: peer.ready.listenAddr, peerHostKey: peer.ready.sshHostKey, ...extra });
    const out = new Transcript(shell.output);
    // What is typed before the shell's first prompt may be discarded when it sets up the terminal.
    await out.until(/[$#] $/);
    return { shell, out };
  };

  before(async () => {
    [hub, peer] = await Promise.all([
      Tunnel.start({ mode: "serve", token, stateDir: path.join(dir, "hub"), listenLocal: "127.0.0.1:0" }),
      // The peer's shells: bash with a home of its own, so the machine's start-up files play no part.
      Tunnel.start({ mode: "mirror", token, stateDir: path.join(dir, "peer"), listenLocal: "127.0.0.1:0", env: { ...process.env, SHELL: "/bin/bash", HOME: dir } }),
    ]);
  });
  after(async () => {
    await Promise.all([hub.stop(), peer.stop()]);
  });

  test("starts with the token in its environment only, and answers ping", async () => {
    assert.match(hub.ready.listenAddr, /^127\.0\.0\.1:\d+$/);
    assert.match(hub.ready.sshHostKey, /^ssh-ed25519 /);
    assert.equal(hub.ready.tailnetAddr, undefined);
    assert.ok(!fs.readFileSync(`/proc/${hub.pid}/cmdline`, "utf8").includes(token));
    await Promise.all([hub.ping(), hub.ping(), hub.ping()]);
    await assert.rejects(peer.ping(), TunnelError);
  });

  test("a remote shell types, resizes, decodes UTF-8 across events and reports its end", async () => {
    const { shell, out } = await open({ cols: 100, rows: 30 });
    await shell.write("stty size; echo hi-$((6*7))\n");
    await out.until(/30 100[\s\S]*hi-42/);
    await shell.resize(132, 40);
    let mark = out.text.length;
    await shell.write("stty size\n");
    await out.until(/40 132/, mark);
    // 40,000 two-byte characters: the 16 KiB events split many of them.
    mark = out.text.length;
    await shell.write("printf 'é%.0s' $(seq 40000); echo; echo end-$((2*4))\n");
    const text = await out.until(/end-8/, mark);
    assert.ok(!text.includes("\ufffd"), "no character broken at an event boundary");
    assert.ok((text.match(/é/g) ?? []).length >= 40000);
    await shell.write("exit\n");
    assert.equal(await shell.closed, "ended");
    assert.ok(!shell.isOpen);
  });

  test("close, replacement and the tunnel's refusals reach the shell they concern", async () => {
    const { shell } = await open();
    await shell.close();
    assert.equal(await shell.closed, "closed");

    const first = await hub.openShell({ build: "same", machine: "m", peerAddr: peer.ready.listenAddr, peerHostKey: peer.ready.sshHostKey });
    const second = await hub.openShell({ build: "same", machine: "m", peerAddr: peer.ready.listenAddr, peerHostKey: peer.ready.sshHostKey });
    assert.equal(await first.closed, "replaced");
    assert.ok(second.isOpen);
    await second.close();

    // Pairs whose joined texts would be equal are two shells.
    const left = await hub.openShell({ build: "a\u0000b", machine: "c", peerAddr: peer.ready.listenAddr, peerHostKey: peer.ready.sshHostKey });
    const right = await hub.openShell({ build: "a", machine: "b\u0000c", peerAddr: peer.ready.listenAddr, peerHostKey: peer.ready.sshHostKey });
    const [leftOut, rightOut] = [new Transcript(left.output), new Transcript(right.output)];
    await left.write("echo left-$((1+1))\n");
    await right.write("echo right-$((2+2))\n");
    await Promise.all([leftOut.until(/left-2/), rightOut.until(/right-4/)]);
    assert.ok(!leftOut.text.includes("right-") && !rightOut.text.includes("left-"));
    assert.ok(left.isOpen && right.isOpen);
    await Promise.all([left.close(), right.close()]);

    await assert.rejects(
      hub.openShell({ build: "b", machine: "m", peerAddr: peer.ready.listenAddr, peerHostKey: hub.ready.sshHostKey }),
      (error: unknown) =>
        error instanceof TunnelError &&
        error.code === "host-key-mismatch" &&
        error.build === "b" &&
        error.message.startsWith("ssh handshake failed: ") &&
        error.message.includes("SSH host key mismatch (pinned key verification failed)"),
    );
    await assert.rejects(
      hub.openShell({ build: "b", machine: "m", peerAddr: peer.ready.listenAddr, peerHostKey: "" }),
      new TunnelError("shell-open requires build, machine, peerAddr, and peerHostKey", "b", "m"),
    );
    await hub.ping(); // the tunnel goes on
  });

  test("the hub's failures carry codes to tell them apart", async () => {
    const closed = net.createServer();
    await new Promise<void>((resolve) => closed.listen(0, "127.0.0.1", resolve));
    const nobody = `127.0.0.1:${(closed.address() as net.AddressInfo).port}`;
    await new Promise((resolve) => closed.close(resolve));
    await using stranger = await Tunnel.start({ mode: "mirror", token: randomBytes(18).toString("base64"), stateDir: path.join(dir, "stranger"), listenLocal: "127.0.0.1:0" });
    const cases: Array<[string, string, string]> = [
      [nobody, peer.ready.sshHostKey, "peer-unreachable"],
      [stranger.ready.listenAddr, stranger.ready.sshHostKey, "token-refused"],
      [peer.ready.listenAddr, stranger.ready.sshHostKey, "host-key-mismatch"],
      [peer.ready.listenAddr, "ssh-ed25519", "invalid-command"],
    ];
    for (const [peerAddr, peerHostKey, code] of cases) {
      await assert.rejects(hub.openShell({ build: "codes", machine: "m", peerAddr, peerHostKey }), (error: unknown) => {
        assert.ok(error instanceof TunnelError && error instanceof VellaneError, String(error));
        assert.equal(error.code, code, error.message);
        return true;
      });
    }
    await assert.rejects(peer.ping(), { code: "needs-serve-mode" });
  });

  test("an open or a ping given up on leaves its key and the later calls their own answers", async () => {
    const peerOf = { peerAddr: peer.ready.listenAddr, peerHostKey: peer.ready.sshHostKey };
    const shellsBefore = childrenOf(peer.pid);
    // The tunnel reads the open given up on and the next one together, so
    // the first's answer comes while the second is still being opened.
    process.kill(hub.pid, "SIGSTOP");
    const aborting = new AbortController();
    const given = hub.openShell({ build: "given-up", machine: "m", ...peerOf, signal: aborting.signal });
    aborting.abort();
    await assert.rejects(given, { name: "AbortError", code: "aborted" });
    await assert.rejects(hub.openShell({ build: "given-up", machine: "m", ...peerOf, signal: AbortSignal.abort() }), { code: "aborted" });
    const next = hub.openShell({ build: "given-up", machine: "m", ...peerOf, timeoutMs: 10_000 });
    process.kill(hub.pid, "SIGCONT");
    // The shell that opened for nobody is gone; the next open's shell lives.
    await using shell = await next;
    const out = new Transcript(shell.output);
    await out.until(/[$#] $/);
    const newShells = () => childrenOf(peer.pid).filter((pid) => !shellsBefore.includes(pid));
    await waitFor(() => newShells().length === 1, 5000, "only the second shell to remain");
    await shell.write("echo mine-$((5*5))\n");
    await out.until(/mine-25/);

    process.kill(hub.pid, "SIGSTOP");
    const late = hub.ping({ timeoutMs: 300 });
    await assert.rejects(late, { name: "TimeoutError", code: "timed-out" });
    process.kill(hub.pid, "SIGCONT");
    await hub.ping({ timeoutMs: 10_000 });
  });

  test("writes keep the order they were made in, awaited or not", async () => {
    const { shell, out } = await open();
    const paste = randomBytes(150_000);
    const line = Buffer.from("typed during the paste\n");
    await shell.write(`stty raw -echo; echo ready-$((4*4)); head -c ${paste.length + line.length} | sha256sum; echo done-$((3*5))\n`);
    await out.until(/ready-16/);
    await Promise.all([shell.write(paste), shell.write(line)]);
    const text = await out.until(/done-15/, 0, 60_000);
    assert.ok(text.includes(createHash("sha256").update(Buffer.concat([paste, line])).digest("hex")));
    await shell.close();
  });

  test("terminal sizes: fractions are cut, the rest refused at once, and the key stays usable", async () => {
    const peerOf = { peerAddr: peer.ready.listenAddr, peerHostKey: peer.ready.sshHostKey };
    for (const bad of [0, -3, 0.5, Number.NaN, Number.POSITIVE_INFINITY, 70000, "80" as unknown as number]) {
      await assert.rejects(hub.openShell({ build: "sizes", machine: "m", ...peerOf, cols: bad }), RangeError);
    }
    const { shell, out } = await open({ cols: 80.5, rows: 24.9 });
    let mark = out.text.length;
    await shell.write("stty size\n");
    await out.until(/24 80/, mark);
    await assert.rejects(shell.resize(0, 10), RangeError);
    await assert.rejects(shell.resize(100, Number.NaN), RangeError);
    await shell.resize(100.7, 30.2);
    mark = out.text.length;
    await shell.write("stty size\n");
    await out.until(/30 100/, mark);
    await shell.close();
    // The key of the refused opens was never sent: it opens at once.
    const again = await hub.openShell({ build: "sizes", machine: "m", ...peerOf });
    assert.ok(again.isOpen);
    await again.close();
  });

  test("a shell whose output is never read holds up no other, and ends alone past its bound", async () => {
    const small = await Tunnel.start({ mode: "serve", token, stateDir: path.join(dir, "small"), listenLocal: "127.0.0.1:0", shellOutputBuffer: 256 * 1024 });
    try {
      const peerOf = { peerAddr: peer.ready.listenAddr, peerHostKey: peer.ready.sshHostKey };
      const unread = await small.openShell({ build: "unread", machine: "m", ...peerOf });
      const read = await small.openShell({ build: "read", machine: "m", ...peerOf });
      const out = new Transcript(read.output);
      await out.until(/[$#] $/);
      await unread.write("yes 0123456789 | head -c 50000000; echo\n");  // its output is never read
      assert.equal(await unread.closed, "overflow");
      await small.ping();
      await read.write("echo still-typing-$((7*6))\n");
      await out.until(/still-typing-42/);
      assert.ok(read.isOpen);
      await read.close();
    } finally {
      await small.stop();
    }
  });

  test("as a byte stream the shell pipes through a socket, every byte as it was", async () => {
    const build = `build-${++shells}`;
    const shell = await hub.openShell({ build, machine: "m", peerAddr: peer.ready.listenAddr, peerHostKey: peer.ready.sshHostKey, output: "bytes" });
    // A socket pair: what the far end writes goes into the shell, what the shell prints comes out at the far end.
    const server = net.createServer((socket) => socket.pipe(shell.duplex()).pipe(socket));
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    const far = net.connect((server.address() as net.AddressInfo).port, "127.0.0.1");
    const received: Buffer[] = [];
    far.on("data", (chunk: Buffer) => received.push(chunk));
    try {
      const seen = () => Buffer.concat(received);
      await waitFor(() => /[$#] $/.test(seen().toString("latin1")), 20_000, "the prompt");
      // Bytes that are no UTF-8 come out as they are, not as replacement characters.
      far.write("printf 'raw-\\377\\376\\200-end'; echo\n");
      await waitFor(() => seen().includes(Buffer.from("raw-\xff\xfe\x80-end", "latin1")), 20_000, `the raw bytes in ${JSON.stringify(seen().toString("latin1"))}`);
    } finally {
      far.destroy();
      server.close();
      await shell.close();
    }
  });

  test("a paste of several megabytes arrives whole", async () => {
    const { shell, out } = await open();
    const size = 6 * 1024 * 1024;
    await shell.write(`stty raw -echo; echo ready-$((3*3)); head -c ${size} | sha256sum; echo done-$((2*3))\n`);
    await out.until(/ready-9/);
    const data = randomBytes(size);
    await shell.write(data);
    const text = await out.until(/done-6/, 0, 120_000);
    assert.ok(text.includes(createHash("sha256").update(data).digest("hex")));
    assert.ok(shell.isOpen);
    await shell.close();
  });
});

describe("Tunnel lifecycle", () => {
  const dir = scratchDir("tunnel-life");

  test("a tunnel that dies mid-request rejects what is pending and ends its shells", async () => {
    // A peer that takes the connection and never says a word: the open waits.
    const silent = net.createServer(() => {});
    await new Promise<void>((resolve) => silent.listen(0, "127.0.0.1", resolve));
    const port = (silent.address() as net.AddressInfo).port;
    const peer = await Tunnel.start({ mode: "mirror", token, stateDir: path.join(dir, "peer"), listenLocal: "127.0.0.1:0" });
    const hub = await Tunnel.start({ mode: "serve", token, stateDir: path.join(dir, "hub"), listenLocal: "127.0.0.1:0" });
    try {
      const shell: RemoteShell = await hub.openShell({ build: "x", machine: "m", peerAddr: peer.ready.listenAddr, peerHostKey: peer.ready.sshHostKey });
      const stuck = hub.openShell({ build: "y", machine: "m", peerAddr: `127.0.0.1:${port}`, peerHostKey: peer.ready.sshHostKey });
      await hub.ping();
      process.kill(hub.pid, "SIGKILL");
      await assert.rejects(stuck, ProgramExitedError);
      assert.equal(await shell.closed, "tunnel-ended");
      await assert.rejects(hub.ping(), ProgramExitedError);
      await assert.rejects(shell.write("echo\n"));
    } finally {
      silent.close();
      await peer.stop();
    }
  });

  test("a short token is refused before the tunnel is ready", async () => {
    await assert.rejects(
      Tunnel.start({ mode: "serve", token: "short", stateDir: path.join(dir, "short"), listenLocal: "127.0.0.1:0" }),
      new TunnelError("VELLANE_SSH_TOKEN must be at least 16 characters"),
    );
  });

  test("stop ends both modes in order; await using stops, kill ends at once", async () => {
    for (const mode of ["serve", "mirror"] as const) {
      const tunnel = await Tunnel.start({ mode, token, stateDir: path.join(dir, mode), listenLocal: "127.0.0.1:0" });
      assert.equal((await tunnel.stop()).code, 0);
      assert.ok(!alive(tunnel.pid));
    }
    let pid = 0;
    {
      await using tunnel = await Tunnel.start({ mode: "serve", token, stateDir: path.join(dir, "using"), listenLocal: "127.0.0.1:0" });
      pid = tunnel.pid;
    }
    assert.ok(!alive(pid));
    const killed = await Tunnel.start({ mode: "serve", token, stateDir: path.join(dir, "killed"), listenLocal: "127.0.0.1:0" });
    killed.kill("SIGKILL");
    await assert.rejects(killed.ping(), { code: "program-exited" });
    assert.equal((await killed.exited).signal, "SIGKILL");
  });
});
