import * as assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import * as os from "node:os";
import * as path from "node:path";
import { describe, test } from "node:test";

import { Speech, SpeechFailedError, UnsupportedLocaleError } from "../src";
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
});
