import * as assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import * as os from "node:os";
import * as path from "node:path";
import { Readable } from "node:stream";
import { pipeline } from "node:stream/promises";
import { describe, test } from "node:test";

import { FinalResult, ListenResult, Speech, SpeechFailedError, UnsupportedLocaleError } from "../src";
import { childrenOf, scratchDir, sleep, waitFor } from "./helpers";

// A real recording of a public speech, fetched and checked by hash by the
// bootstrap.
const jfk = path.join(os.homedir(), ".cache/vellane/whisper.cpp-1.8.5/samples/jfk.wav");

describe("Speech against vellane-apple-speech", () => {
  const dir = scratchDir("speech");
  const speech = new Speech({ env: { ...process.env, VELLANE_SPEECH_ASSETS: path.join(dir, "assets") } });

  test("lists, prepares and transcribes", async () => {
    const locales = await speech.available();
    assert.ok(locales.includes("en-US"), locales.join(","));
    assert.equal(await speech.prepare("en-US"), "en-US");
    const text = await speech.transcribe("en-US", jfk);
    assert.match(text.toLowerCase(), /ask not what your country can do for you/);
  });

  test("failures come as the error of their exit status", async () => {
    await assert.rejects(speech.prepare("tlh"), (error: unknown) => {
      assert.ok(error instanceof UnsupportedLocaleError);
      assert.equal(error.exitCode, 2);
      assert.equal(error.message, "Locale not supported: tlh");
      return true;
    });
    await assert.rejects(speech.transcribe("en-US", path.join(dir, "missing.wav")), (error: unknown) => {
      assert.ok(error instanceof SpeechFailedError);
      assert.equal(error.exitCode, 1);
      assert.ok(error.message.length > 0);
      return true;
    });
  });

  test("an aborted transcription ends its process", async () => {
    const long = path.join(dir, "long.wav");
    execFileSync("sox", [...Array(40).fill(jfk), long]); // about 7 minutes
    const controller = new AbortController();
    const running = speech.transcribe("en-US", long, { signal: controller.signal });
    await waitFor(() => childrenOf(process.pid).length > 0, 10_000, "the transcription to start");
    const [child] = childrenOf(process.pid);
    await sleep(500);
    controller.abort();
    await assert.rejects(running, { name: "AbortError" });
    await waitFor(() => !childrenOf(process.pid).includes(child), 5000, "the process to end");
    await assert.rejects(speech.available({ signal: AbortSignal.abort() }), { name: "AbortError" });
  });

  // 16 kHz 16-bit mono, as a capture gives it after resampling.
  const raw = (file: string) => execFileSync("sox", [file, "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-"], { maxBuffer: 64 << 20 });

  test("listens to audio as it is written, with back-pressure, and gives the whole text", async () => {
    await speech.prepare("en-US");
    const audio = raw(jfk);
    await using listening = await speech.listen("en-US", { timeoutMs: 120_000 });
    const finals: FinalResult[] = [];
    listening.on("final", (result) => finals.push(result));
    const seen: ListenResult[] = [];
    const reading = (async () => {
      for await (const result of listening) seen.push(result);
    })();
    // Faster than speech (a tenth of a second every 25 ms), waiting for the
    // program's input to drain when it is full.
    for (let at = 0; at < audio.length; at += 3200) {
      if (!listening.write(audio.subarray(at, at + 3200))) await once(listening.input, "drain");
      await sleep(25);
    }
    listening.end();
    const text = await listening.done;
    await reading;
    assert.match(text.toLowerCase(), /ask not what your country can do for you/);
    assert.equal(seen.at(-1)?.type, "done");
    assert.equal(text, finals.map((f) => f.text).join(" "));
    assert.deepEqual(seen.filter((r) => r.type === "final"), finals);
    assert.ok(finals.every((f) => f.startMs < f.endMs && f.endMs <= 11_100), JSON.stringify(finals));
  });

  test("a listening is piped into and its failures reject what waits on it", async () => {
    const piped = await speech.listen("en-US", { rate: 48000, format: "f32le" });
    const floats = execFileSync("sox", [jfk, "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "1", "-"], { maxBuffer: 64 << 20 });
    await pipeline(Readable.from([floats]), piped.input);
    assert.match((await piped.done).toLowerCase(), /what you can do for your country/);

    const unsupported = await speech.listen("tlh");
    await assert.rejects(unsupported.done, (error: unknown) => error instanceof UnsupportedLocaleError && error.message === "Locale not supported: tlh");
    await assert.rejects((async () => { for await (const _ of unsupported) void _; })(), UnsupportedLocaleError);

    const halfASample = await speech.listen("en-US");
    halfASample.write(Buffer.from([1, 2, 3]));
    halfASample.end();
    await assert.rejects(halfASample.done, (error: unknown) => error instanceof SpeechFailedError && /inside a sample/.test(error.message));
    await assert.rejects(speech.listen("en-US", { rate: 0 }), RangeError);
  });

  test("a listening stopped, aborted or timed out ends its process", async () => {
    const audio = raw(jfk);
    const controller = new AbortController();
    const ends = [
      async () => {
        const listening = await speech.listen("en-US");
        return [listening, () => listening.stop(), "AbortError"] as const;
      },
      async () => {
        const listening = await speech.listen("en-US", { signal: controller.signal });
        return [listening, () => controller.abort(), "AbortError"] as const;
      },
      async () => {
        const listening = await speech.listen("en-US", { timeoutMs: 1500 });
        return [listening, () => {}, "TimeoutError"] as const;
      },
    ];
    for (const make of ends) {
      const before = childrenOf(process.pid);
      const [listening, end, name] = await make();
      const [child] = childrenOf(process.pid).filter((pid) => !before.includes(pid));
      listening.write(audio);  // the input stays open: only the end comes
      await sleep(500);
      end();
      await assert.rejects(listening.done, { name });
      await assert.rejects((async () => { for await (const _ of listening) void _; })(), { name });
      await waitFor(() => !childrenOf(process.pid).includes(child), 5000, "the process to end");
    }
    await assert.rejects(speech.listen("en-US", { signal: AbortSignal.abort() }), { name: "AbortError" });
  });

  test("a listening nobody awaits fails without an unhandled rejection", async () => {
    let unhandled: unknown;
    const onUnhandled = (reason: unknown) => (unhandled = reason);
    process.on("unhandledRejection", onUnhandled);
    const before = childrenOf(process.pid);
    await speech.listen("tlh");
    const [child] = childrenOf(process.pid).filter((pid) => !before.includes(pid));
    await waitFor(() => !childrenOf(process.pid).includes(child), 10_000, "the refused listening to end");
    await sleep(200);
    process.off("unhandledRejection", onUnhandled);
    assert.equal(unhandled, undefined);
  });
});
