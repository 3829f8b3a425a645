// Live dictation from the page: one WebSocket per listening. The page sends
// its microphone's audio as binary messages of 16-bit samples at the rate
// it named, then the text "end"; the console sends back each result of the
// speech program's listen as a JSON text, the done one last, or an error.
import { IncomingMessage } from "node:http";
import { Duplex } from "node:stream";

import { ListenOptions, ListenResult, Listening } from "@vellane/client";
import { WebSocket, WebSocketServer } from "ws";

/** What a listening needs of the console: its locales prepared, and a turn among the transcriptions. */
export interface DictationHost {
  listen(locale: string, options: ListenOptions): Promise<Listening>;
  allowed(request: IncomingMessage): boolean;
  /** Installs the locale's assets once; throws what the speech program said. */
  prepared(locale: string, signal: AbortSignal): Promise<void>;
  /** A turn, or the reason there is none; the turn is given back with the call it returns. */
  takeTurn(): (() => void) | string;
  locales(): string[];
}

// A message of the page's audio is a tenth of a second or so; a second of
// 48 kHz is 96 kB.
const kMostMessage = 1 << 20;
// Audio held while a locale is first prepared (copying its model takes
// seconds): minutes of it.
const kMostEarly = 16 << 20;

export class Dictation {
  private readonly sockets = new WebSocketServer({ noServer: true, maxPayload: kMostMessage });

  constructor(private readonly host: DictationHost) {}

  /** Takes an upgrade request for /api/speech/listen; false for any other. */
  upgrade(request: IncomingMessage, socket: Duplex, head: Buffer, url: URL): boolean {
    if (url.pathname !== "/api/speech/listen") return false;
    if (!this.host.allowed(request)) {
      socket.end("HTTP/1.1 403 Forbidden\r\nconnection: close\r\n\r\n");
      return true;
    }
    this.sockets.handleUpgrade(request, socket, head, (ws) => {
      this.listen(ws, url.searchParams.get("locale") ?? "", Number(url.searchParams.get("rate") ?? 16000)).catch(() => ws.terminate());
    });
    return true;
  }

  close(): void {
    for (const ws of this.sockets.clients) ws.terminate();
    this.sockets.close();
  }

  private async listen(ws: WebSocket, locale: string, rate: number): Promise<void> {
    const send = (message: ListenResult | { type: "error"; message: string }) => {
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
    };
    const refuse = (message: string) => {
      send({ type: "error", message });
      ws.close();
    };
    if (!this.host.locales().includes(locale)) return refuse(`no such locale: ${locale}`);
    if (!Number.isInteger(rate) || rate < 8000 || rate > 192000) return refuse(`the rate must be a whole number of hertz from 8000 to 192000, not ${rate}`);
    const turn = this.host.takeTurn();
    if (typeof turn === "string") return refuse(turn);

    // Audio that comes while the locale is prepared waits; the socket is not
    // read past what waits.
    const hangUp = new AbortController();
    const early: Buffer[] = [];
    let ended = false;
    let listening: Listening | undefined;
    ws.on("message", (data: Buffer, binary: boolean) => {
      if (!binary) {
        if (data.toString() !== "end") return;
        ended = true;
        listening?.end();
        return;
      }
      if (!listening) {
        early.push(data);
        if (early.reduce((size, piece) => size + piece.length, 0) > kMostEarly) ws.terminate();
        return;
      }
      if (!listening.write(data)) {
        ws.pause();
        listening.input.once("drain", () => ws.resume());
      }
    });
    ws.once("close", () => {
      hangUp.abort();
      listening?.stop();
    });
    try {
      await this.host.prepared(locale, hangUp.signal);
      listening = await this.host.listen(locale, { rate, format: "s16le", signal: hangUp.signal });
      for (const piece of early.splice(0)) listening.write(piece);
      if (ended) listening.end();
      for await (const result of listening) send(result);
      ws.close();
    } catch (error) {
      if (!hangUp.signal.aborted) refuse(error instanceof Error ? error.message : String(error));
    } finally {
      turn();
    }
  }
}
