// NDJSON from a program's standard output: one JSON value per line. Lines
// can be long (a snapshot of a large process tree is hundreds of kilobytes)
// and arrive in pieces; a piece is searched for line feeds once and kept
// until its line is complete.
import { Readable } from "node:stream";

/**
 * Calls `onValue` with each line of `stream` parsed as JSON, and `onEnd`
 * once the stream has ended. A line that is not JSON goes to `onBadLine`.
 * The stream can be paused and resumed by the caller for back-pressure.
 */
export function readJsonLines(
  stream: Readable,
  onValue: (value: unknown) => void,
  onBadLine: (line: string) => void,
  onEnd: () => void,
): void {
  let pieces: Buffer[] = [];
  const take = (line: Buffer) => {
    const text = line.toString("utf8");
    if (text.trim() === "") return;
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      onBadLine(text);
      return;
    }
    onValue(value);
  };
  stream.on("data", (chunk: Buffer) => {
    let start = 0;
    for (let end = chunk.indexOf(0x0a); end >= 0; end = chunk.indexOf(0x0a, start)) {
      const tail = chunk.subarray(start, end);
      start = end + 1;
      if (pieces.length) {
        pieces.push(tail);
        const line = Buffer.concat(pieces);
        pieces = [];
        take(line);
      } else {
        take(tail);
      }
    }
    if (start < chunk.length) pieces.push(chunk.subarray(start));
  });
  stream.once("end", () => {
    if (pieces.length) take(Buffer.concat(pieces));
    pieces = [];
    onEnd();
  });
}
