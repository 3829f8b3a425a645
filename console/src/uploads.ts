// Request bodies: small JSON and text bodies read whole, audio uploads
// saved to a file that is gone again however the upload ends.
import * as fs from "node:fs";
import * as http from "node:http";
import { Transform } from "node:stream";
import { pipeline } from "node:stream/promises";

/** A request the console refuses for what it asks; `status` is the HTTP status to answer with. */
export class Refused extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

export function body(request: http.IncomingMessage, most: number): Promise<string> {
  return new Promise((resolve, reject) => {
    const pieces: Buffer[] = [];
    let size = 0;
    request.on("data", (piece: Buffer) => {
      size += piece.length;
      if (size > most) request.destroy(new Refused(413, `the request is larger than ${most} bytes`));
      else pieces.push(piece);
    });
    request.once("end", () => resolve(Buffer.concat(pieces).toString("utf8")));
    request.once("error", reject);
  });
}

const mebibytes = (bytes: number) => `${bytes / 1048576} MiB`;

/**
 * Saves the request's body to `file` (readable by this user only), at most
 * `most` bytes; rejects with a {@link Refused} 413 past that (at once when
 * the request says its length) and when the sender goes away halfway. The
 * file is removed whenever the save fails.
 */
export async function saveUpload(request: http.IncomingMessage, file: string, most: number): Promise<void> {
  const tooLarge = () => new Refused(413, `the file is larger than ${mebibytes(most)}, the most the console takes`);
  if (Number(request.headers["content-length"] ?? 0) > most) throw tooLarge();
  let size = 0;
  const limit = new Transform({
    transform(piece: Buffer, _encoding, done) {
      size += piece.length;
      done(size > most ? tooLarge() : null, piece);
    },
  });
  try {
    await pipeline(request, limit, fs.createWriteStream(file, { mode: 0o600 }));
  } catch (error) {
    fs.rmSync(file, { force: true });
    throw error;
  }
}
