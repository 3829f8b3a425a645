// The console's server: the three programs driven through the client, and
// an HTTP server on 127.0.0.1 that gives one page their live state.
import { randomBytes } from "node:crypto";
import * as fs from "node:fs";
import * as http from "node:http";
import * as path from "node:path";

import { Monitor, Snapshot, Speech, SpeechFailedError, Tunnel, UnsupportedLocaleError } from "@vellane/client";

import { Access } from "./access";
import { ChartSeries, chartPoint, kChartMs } from "./chart-series";
import { Dictation } from "./dictation";
import { LiveEvents } from "./live";
import { bundledRecordings } from "./recordings";
import { makeScratch } from "./scratch";
import { SharedTerminal } from "./shared-terminal";
import { Refused, body, saveUpload } from "./uploads";
import { Workload, startWorkloads } from "./workloads";

export interface ConsoleOptions {
  /** Port on 127.0.0.1; 0 for any free one. */
  port: number;
  /** Folder of the programs; default the client's. */
  binDir?: string;
  /** Sleeping processes added to the tree, to see the console with a large one. */
  crowd?: number;
}

const pageDir = path.resolve(__dirname, "../../page");
const moduleFile = (name: string) => require.resolve(name);
const staticFiles: Record<string, { file: string; type: string }> = {
  "/static/console.js": { file: path.join(pageDir, "console.js"), type: "text/javascript" },
  "/static/console.css": { file: path.join(pageDir, "console.css"), type: "text/css" },
  "/static/capture-worklet.js": { file: path.join(pageDir, "capture-worklet.js"), type: "text/javascript" },
  "/vendor/xterm.js": { file: moduleFile("@xterm/xterm/lib/xterm.js"), type: "text/javascript" },
  "/vendor/xterm.css": { file: moduleFile("@xterm/xterm/css/xterm.css"), type: "text/css" },
  "/vendor/addon-fit.js": { file: moduleFile("@xterm/addon-fit/lib/addon-fit.js"), type: "text/javascript" },
  "/vendor/uPlot.js": { file: moduleFile("uplot/dist/uPlot.iife.min.js"), type: "text/javascript" },
  "/vendor/uPlot.css": { file: moduleFile("uplot/dist/uPlot.min.css"), type: "text/css" },
};

const kMostUpload = 200 << 20;
// Each transcription or dictation is a process that uses every core: two at a time.
const kMostTranscriptions = 2;

/** What the page's table and chart show of one snapshot. */
function forPage(snapshot: Snapshot, labels: Map<number, string>) {
  return {
    sequence: snapshot.sequence,
    ...chartPoint(snapshot),
    processes: snapshot.processes.map((p) => ({
      pid: p.pid,
      ppid: p.ppid,
      label: labels.get(p.pid) ?? "",
      name: p.name,
      command: p.command,
      status: p.status,
      cpu: p.cpuPercent,
      resident: p.residentBytes,
    })),
  };
}

export class ConsoleServer {
  /** The address to open, good for one page load. */
  url = "";
  private access!: Access;
  private readonly sshToken = randomBytes(24).toString("base64url");
  private readonly scratch = makeScratch();
  private readonly live = new LiveEvents();
  private readonly series = new ChartSeries();
  private readonly labels = new Map<number, string>();
  private readonly server = http.createServer((request, response) => {
    this.handle(request, response).catch((error: Error) => {
      // What was asked for is at fault: a malformed body, an unknown locale
      // or recording, a file the speech program cannot read.
      const asked = error instanceof SyntaxError || error instanceof UnsupportedLocaleError || error instanceof SpeechFailedError;
      const status = error instanceof Refused ? error.status : asked ? 400 : 500;
      if (!response.headersSent && !response.destroyed) {
        // A refused request's body is not read: the connection is not reused.
        if (error instanceof Refused) response.setHeader("connection", "close");
        this.reply(response, status, { error: error.message });
      } else {
        response.destroy();
      }
    });
  });
  private monitor!: Monitor;
  private hub!: Tunnel;
  private peer!: Tunnel;
  private speech!: Speech;
  private terminal!: SharedTerminal;
  private latest: ReturnType<typeof forPage> | undefined;
  private transcribing = 0;
  private workloads: Workload[] = [];
  private stopWorkloads = () => {};
  private pressureTimer: NodeJS.Timeout | undefined;
  private locales: string[] = [];
  // Locales whose assets this console has installed; each is prepared once.
  private readonly prepared = new Set<string>();
  private port = 0;
  private readonly dictation = new Dictation({
    listen: (locale, options) => this.speech.listen(locale, options),
    allowed: (request) => this.access.fromOwnPage(request),
    prepared: (locale, signal) => this.prepare(locale, signal),
    takeTurn: () => this.takeTurn(),
    locales: () => this.locales,
  });

  constructor(private readonly options: ConsoleOptions) {
    this.server.on("upgrade", (request, socket, head) => {
      const url = new URL(request.url ?? "/", `http://127.0.0.1:${this.port}`);
      if (!this.dictation.upgrade(request, socket, head, url)) socket.destroy();
    });
  }

  async start(): Promise<void> {
    const bin = this.options.binDir;
    const programPath = (name: string) => (bin ? path.join(bin, name) : undefined);
    const started = startWorkloads(this.options.crowd ?? 0);
    this.workloads = started.workloads;
    this.stopWorkloads = started.stop;
    for (const w of this.workloads) this.labels.set(w.pid, w.label);

    this.speech = new Speech({
      path: programPath("vellane-apple-speech"),
      env: { ...process.env, VELLANE_SPEECH_ASSETS: process.env.VELLANE_SPEECH_ASSETS ?? path.join(this.scratch, "speech-assets") },
    });
    const tunnel = (mode: "serve" | "mirror") =>
      Tunnel.start({ mode, token: this.sshToken, stateDir: path.join(this.scratch, mode), listenLocal: "127.0.0.1:0", path: programPath("vellane-tunnel") });
    [this.monitor, this.hub, this.peer, this.locales] = await Promise.all([
      Monitor.start({ path: programPath("qm_resource_monitor") }),
      tunnel("serve"),
      tunnel("mirror"),
      this.speech.available().catch(() => []),
    ]);
    this.labels.set(this.monitor.pid, "monitor");
    this.labels.set(this.hub.pid, "tunnel (hub)");
    this.labels.set(this.peer.pid, "tunnel (local peer)");

    this.terminal = new SharedTerminal(this.hub, this.peer, this.live);

    await this.monitor.configure({ rootPid: process.pid, sampleIntervalMs: 1000 });
    await this.monitor.setStreaming(true);
    this.monitor.on("snapshot", (s: Snapshot) => {
      const shown = forPage(s, this.labels);
      this.latest = shown;
      this.series.add(shown);
      this.live.send("snapshot", shown);
    });
    const pressure = async () => this.live.send("pressure", { level: await this.monitor.memoryPressure() });
    this.pressureTimer = setInterval(() => pressure().catch(() => {}), 5000);

    await new Promise<void>((resolve) => this.server.listen(this.options.port, "127.0.0.1", resolve));
    this.port = (this.server.address() as { port: number }).port;
    this.access = new Access(this.port);
    this.url = this.access.freshAddress();
  }

  /** Another address good for one page load, for another browser. */
  freshAddress(): string {
    return this.access.freshAddress();
  }

  async stop(): Promise<void> {
    clearInterval(this.pressureTimer);
    this.live.close();
    this.dictation.close();
    this.server.close();
    this.server.closeAllConnections();
    await Promise.allSettled([this.monitor?.shutdown(), this.hub?.stop(), this.peer?.stop()]);
    this.stopWorkloads();
    fs.rmSync(this.scratch, { recursive: true, force: true });
  }

  private async handle(request: http.IncomingMessage, response: http.ServerResponse): Promise<void> {
    const url = new URL(request.url ?? "/", `http://127.0.0.1:${this.port}`);
    response.setHeader("referrer-policy", "no-referrer");
    response.setHeader("x-content-type-options", "nosniff");
    const asset = staticFiles[url.pathname];
    if (asset && request.method === "GET") {
      response.writeHead(200, { "content-type": asset.type, "cache-control": "no-cache" });
      fs.createReadStream(asset.file).pipe(response);
      return;
    }
    if (request.method === "GET" && url.pathname === "/" && url.searchParams.has("token")) {
      const cookie = this.access.exchange(request);
      if (!cookie) {
        response.writeHead(403, { "content-type": "text/plain; charset=utf-8", "cache-control": "no-store" });
        response.end(
          "This console address has been used. Open " + this.access.address + " in the browser it was first opened in, " +
            "or press Enter in the console's terminal for a new address.\n",
        );
        return;
      }
      response.writeHead(303, { location: "/", "set-cookie": cookie, "cache-control": "no-store" });
      response.end();
      return;
    }
    if (!this.access.allowed(request)) return this.reply(response, 403, { error: "forbidden" });

    const route = `${request.method} ${url.pathname}`;
    switch (route) {
      case "GET /":
        response.writeHead(200, {
          "content-type": "text/html; charset=utf-8",
          "content-security-policy": `default-src 'self'; connect-src 'self' ws://127.0.0.1:${this.port} ws://localhost:${this.port}; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'`,
          "cache-control": "no-store",
        });
        fs.createReadStream(path.join(pageDir, "index.html")).pipe(response);
        return;
      case "GET /events":
        return this.live.add(response);
      case "GET /api/state":
        return this.reply(response, 200, await this.state());
      case "POST /api/terminal/open":
        return this.reply(response, 200, await this.terminal.open(JSON.parse(await body(request, 4096))));
      case "POST /api/terminal/attach":
        return this.reply(response, 200, this.terminal.view());
      case "POST /api/terminal/input":
        await this.terminal.input(await body(request, 1 << 20));
        return this.reply(response, 200, {});
      case "POST /api/terminal/resize": {
        const { cols, rows } = JSON.parse(await body(request, 4096));
        await this.terminal.resize(cols, rows);
        return this.reply(response, 200, {});
      }
      case "POST /api/terminal/close":
        await this.terminal.close();
        return this.reply(response, 200, {});
      case "POST /api/speech/transcribe":
        return this.reply(response, 200, await this.transcribe(request, response, url));
      default:
        return this.reply(response, 404, { error: "not found" });
    }
  }

  private reply(response: http.ServerResponse, status: number, value: unknown): void {
    response.writeHead(status, { "content-type": "application/json", "cache-control": "no-store" });
    response.end(JSON.stringify(value));
  }

  private async state() {
    return {
      workloads: this.workloads,
      programs: { monitor: this.monitor.pid, hub: this.hub.pid, peer: this.peer.pid },
      peer: { listenAddr: this.peer.ready.listenAddr, sshHostKey: this.peer.ready.sshHostKey },
      chart: { points: this.series.all(), spanMs: kChartMs },
      latest: this.latest ?? null,
      pressure: await this.monitor.memoryPressure(),
      locales: this.locales,
      recordings: bundledRecordings().map(({ name, description }) => ({ name, description })),
      mostUpload: kMostUpload,
    };
  }

  // A transcription runs while its page waits for it: one whose page hangs
  // up is ended. An uploaded file is named in errors by the page's name for it.
  private async transcribe(request: http.IncomingMessage, response: http.ServerResponse, url: URL) {
    const locale = url.searchParams.get("locale") ?? "";
    if (!this.locales.includes(locale)) throw new Refused(400, `no such locale: ${locale}`);
    const name = url.searchParams.get("recording");
    if (name && !bundledRecordings().some((r) => r.name === name)) throw new Refused(400, `no such recording: ${name}`);
    const turn = this.takeTurn();
    if (typeof turn === "string") throw new Refused(429, turn);
    const hangUp = new AbortController();
    response.once("close", () => hangUp.abort());
    const upload = name ? undefined : path.join(this.scratch, `upload-${randomBytes(8).toString("hex")}`);
    try {
      let file = bundledRecordings().find((r) => r.name === name)?.file ?? "";
      if (upload) {
        await saveUpload(request, upload, kMostUpload);
        file = upload;
      }
      await this.prepare(locale, hangUp.signal);
      const started = process.hrtime.bigint();
      const text = await this.speech.transcribe(locale, file, { signal: hangUp.signal });
      return { text, ms: Number((process.hrtime.bigint() - started) / 1_000_000n) };
    } catch (error) {
      if (upload && error instanceof Error) error.message = error.message.split(upload).join(url.searchParams.get("name") || "the uploaded file");
      throw error;
    } finally {
      turn();
      if (upload) fs.rmSync(upload, { force: true });
    }
  }

  // Each locale's assets are installed once.
  private async prepare(locale: string, signal: AbortSignal): Promise<void> {
    if (this.prepared.has(locale)) return;
    await this.speech.prepare(locale, { signal });
    this.prepared.add(locale);
  }

  // A transcription's or dictation's turn, given back by the call it gives;
  // the reason when there is none.
  private takeTurn(): (() => void) | string {
    if (this.transcribing >= kMostTranscriptions) {
      return `${kMostTranscriptions} transcriptions are running; try again when one has finished`;
    }
    this.transcribing++;
    let given = false;
    return () => {
      if (!given) this.transcribing--;
      given = true;
    };
  }
}
