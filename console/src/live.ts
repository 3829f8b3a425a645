// Server-sent events to every open page. A page that stops reading is let
// go once a few megabytes wait for it; its browser reconnects and starts
// again from the current state.
import { ServerResponse } from "node:http";

const kMostWaiting = 4 << 20;

export class LiveEvents {
  private readonly pages = new Set<ServerResponse>();

  add(response: ServerResponse): void {
    response.writeHead(200, {
      "content-type": "text/event-stream",
      "cache-control": "no-store",
      connection: "keep-alive",
    });
    response.write(": connected\n\n");
    this.pages.add(response);
    response.once("close", () => this.pages.delete(response));
  }

  send(event: string, data: unknown): void {
    const text = `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
    for (const page of this.pages) {
      if (page.writableLength > kMostWaiting) {
        page.destroy();
        continue;
      }
      page.write(text);
    }
  }

  close(): void {
    for (const page of this.pages) page.end();
    this.pages.clear();
  }
}
