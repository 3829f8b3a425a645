// Who may use the console: only a page that holds the random token printed
// at start, reached under the address the console serves on (a page of
// another site that names 127.0.0.1 or rebinds a name to it gets nothing).
import { timingSafeEqual } from "node:crypto";
import { IncomingMessage } from "node:http";

export function allowed(request: IncomingMessage, token: string, port: number): boolean {
  const hosts = [`127.0.0.1:${port}`, `localhost:${port}`];
  if (!hosts.includes(request.headers.host ?? "")) return false;
  const url = new URL(request.url ?? "/", `http://127.0.0.1:${port}`);
  const given = request.headers["x-console-token"] ?? url.searchParams.get("token") ?? "";
  const a = Buffer.from(String(given));
  const b = Buffer.from(token);
  return a.length === b.length && timingSafeEqual(a, b);
}
