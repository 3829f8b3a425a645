// Who may use the console. The address printed at start carries a random
// token that is good for one page load: the server exchanges it for a
// session cookie (HttpOnly, SameSite=Strict, named after the console's port)
// and sends the browser on to the bare address, so the token is in no
// address bar or history, and the same address used again (from another
// account that read it from a browser's command line, say) gets nothing.
// Every other request needs the cookie and the console's own address as its
// host (a page of another site that names 127.0.0.1 or rebinds a name to it
// gets nothing). Another window of the same browser shares the cookie; a
// new address (for another browser) is made on request.
import { randomBytes, timingSafeEqual } from "node:crypto";
import { IncomingMessage } from "node:http";

function same(given: string, expected: string): boolean {
  const a = Buffer.from(given);
  const b = Buffer.from(expected);
  return a.length === b.length && timingSafeEqual(a, b);
}

export class Access {
  private readonly session = randomBytes(24).toString("base64url");
  private tokens = new Set<string>();

  constructor(private readonly port: number) {}

  /** A new address good for one page load. */
  freshAddress(): string {
    const token = randomBytes(24).toString("base64url");
    this.tokens.add(token);
    return `http://127.0.0.1:${this.port}/?token=${token}`;
  }

  /** The console's own address, for the pages that already hold the cookie. */
  get address(): string {
    return `http://127.0.0.1:${this.port}/`;
  }

  private get cookieName(): string {
    return `vellane-console-${this.port}`;
  }

  private ownHost(request: IncomingMessage): boolean {
    return [`127.0.0.1:${this.port}`, `localhost:${this.port}`].includes(request.headers.host ?? "");
  }

  /**
   * For a request that brings an unused token: the cookie to set (the token
   * is used up); otherwise none.
   */
  exchange(request: IncomingMessage): string | undefined {
    if (!this.ownHost(request)) return undefined;
    const given = new URL(request.url ?? "/", this.address).searchParams.get("token") ?? "";
    const token = [...this.tokens].find((t) => same(given, t));
    if (token === undefined) return undefined;
    this.tokens.delete(token);
    return `${this.cookieName}=${this.session}; HttpOnly; SameSite=Strict; Path=/`;
  }

  /** A request a page of the console sent itself (a WebSocket's opening one): its origin is the console's. */
  fromOwnPage(request: IncomingMessage): boolean {
    return [`http://127.0.0.1:${this.port}`, `http://localhost:${this.port}`].includes(request.headers.origin ?? "") && this.allowed(request);
  }

  /** The request holds the session cookie and names the console's address. */
  allowed(request: IncomingMessage): boolean {
    if (!this.ownHost(request)) return false;
    for (const part of (request.headers.cookie ?? "").split(";")) {
      const [name, ...value] = part.trim().split("=");
      if (name === this.cookieName && same(value.join("="), this.session)) return true;
    }
    return false;
  }
}
