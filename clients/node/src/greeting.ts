// A program's opening: its first event of one kind (the monitor's hello,
// the tunnel's ready) before the object that speaks with it exists.
import { CallOptions, bounded } from "./bounded";
import { ProgramExitedError } from "./errors";
import { readJsonLines } from "./lines";
import { Program } from "./program";

export interface Greeted<G, E> {
  greeting: G;
  /** Gives `take` the other events that came so far, then every later one. */
  handOver(take: (event: E) => void): void;
}

/**
 * Reads the program's events until `greet` recognises one (it returns what
 * the greeting says); an Error it returns for an earlier event is what the
 * start rejects with if the output ends before a greeting, else a
 * {@link ProgramExitedError}. An Error it throws rejects at once.
 */
export function readGreeting<G, E>(program: Program, name: string, greet: (event: E) => G | Error | undefined): Promise<Greeted<G, E>> {
  let owner: ((event: E) => void) | undefined;
  let greeted = false;
  let failure: Error | undefined;
  const kept: E[] = [];
  return new Promise((resolve, reject) => {
    readJsonLines(
      program.child.stdout,
      (value) => {
        const event = value as E;
        if (owner) return owner(event);
        if (greeted) return void kept.push(event);
        let said: G | Error | undefined;
        try {
          said = greet(event);
        } catch (error) {
          greeted = true;
          return reject(error);
        }
        if (said instanceof Error) {
          failure ??= said;
        } else if (said !== undefined) {
          greeted = true;
          const handOver = (take: (event: E) => void) => {
            for (const early of kept.splice(0)) take(early);
            owner = take;
          };
          resolve({ greeting: said, handOver });
        } else {
          kept.push(event);
        }
      },
      () => {},
      () => {
        if (!greeted) program.exited.then((exit) => reject(failure ?? new ProgramExitedError(name, exit)));
      },
    );
  });
}

/**
 * {@link readGreeting} bounded by the caller's signal and timeout. When it
 * fails for any reason the program is killed, and the call rejects once
 * the program has ended.
 */
export async function awaitGreeting<G, E>(
  program: Program,
  name: string,
  greet: (event: E) => G | Error | undefined,
  options: CallOptions,
): Promise<Greeted<G, E>> {
  try {
    return await bounded(`starting ${name}`, options, readGreeting(program, name, greet));
  } catch (error) {
    program.kill("SIGKILL");
    await program.exited;
    throw error;
  }
}
