// The console's one terminal, shared by every page that shows it: a shell
// on the local peer, opened through the hub as the host opens shells on
// other machines. A page that comes later (a second tab, a reload)
// attaches to the running shell, as a second terminal attaches to a tmux
// session: it is given the shell's recent output to redraw the screen
// from, then the live output; input and resizes come from any page.
import { RemoteShell, Tunnel } from "@vellane/client";

import { LiveEvents } from "./live";

// Output kept for pages that attach: enough to redraw a full screen of a
// busy program, cut at a line's start where possible.
const kReplayKept = 256 * 1024;

export interface TerminalView {
  /** Counts the shells opened; a page that sees a new one starts a clean screen. */
  id: number;
  open: boolean;
  /** Output units (UTF-16) the shell has written so far; each live event carries its own `end`. */
  end: number;
  /** The last of that output, for a page that attaches. */
  text: string;
}

export class SharedTerminal {
  private shell: RemoteShell | undefined;
  private id = 0;
  private end = 0;
  private recent = "";

  constructor(
    private readonly hub: Tunnel,
    private readonly peer: Tunnel,
    private readonly live: LiveEvents,
  ) {}

  view(): TerminalView {
    return { id: this.id, open: this.shell?.isOpen ?? false, end: this.end, text: this.recent };
  }

  /** Opens a new shell in place of the running one, if any. */
  async open(size: { cols: number; rows: number }): Promise<TerminalView> {
    await this.shell?.close();
    const shell = await this.hub.openShell({
      build: "console",
      machine: "local-peer",
      peerAddr: this.peer.ready.listenAddr,
      peerHostKey: this.peer.ready.sshHostKey,
      cols: size.cols,
      rows: size.rows,
    });
    const id = ++this.id;
    this.shell = shell;
    this.end = 0;
    this.recent = "";
    this.live.send("terminal-opened", { id });
    shell.output.on("data", (text: string) => {
      this.end += text.length;
      this.keep(text);
      this.live.send("terminal", { id, end: this.end, text });
    });
    shell.closed.then((reason) => {
      if (this.shell === shell) this.live.send("terminal-closed", { id, reason });
    });
    return this.view();
  }

  async input(data: string): Promise<void> {
    await this.shell?.write(data);
  }

  async resize(cols: number, rows: number): Promise<void> {
    await this.shell?.resize(cols, rows);
  }

  async close(): Promise<void> {
    await this.shell?.close();
  }

  private keep(text: string): void {
    this.recent += text;
    if (this.recent.length <= kReplayKept) return;
    const cut = this.recent.length - kReplayKept;
    const lineStart = this.recent.indexOf("\n", cut);
    this.recent = this.recent.slice(lineStart >= 0 && lineStart - cut < 4096 ? lineStart + 1 : cut);
  }
}
