// node console/dist/src/main.js [--port N] [--bin DIR] [--crowd N]
// Prints the console's address (good for one page load) as the first line,
// and another for each line read on standard input; serves until SIGINT or
// SIGTERM.
import * as readline from "node:readline";

import { ConsoleServer } from "./console-server";

function option(name: string): string | undefined {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : undefined;
}

async function main(): Promise<void> {
  const port = Number(option("--port") ?? 0);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`--port takes a port number, not "${option("--port")}"`);
  const crowd = Number(option("--crowd") ?? 0);
  if (!Number.isInteger(crowd) || crowd < 0 || crowd > 10_000) throw new Error(`--crowd takes a count of processes up to 10000, not "${option("--crowd")}"`);
  const server = new ConsoleServer({ port, binDir: option("--bin"), crowd });
  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    server.stop().finally(() => process.exit(0));
  };
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
  await server.start();
  process.stdout.write(`${server.url}\n`);
  readline.createInterface({ input: process.stdin }).on("line", () => process.stdout.write(`${server.freshAddress()}\n`));
}

main().catch((error: Error) => {
  process.stderr.write(`console: ${error.message}\n`);
  process.exit(1);
});
