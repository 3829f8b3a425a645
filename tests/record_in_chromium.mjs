// Records a WAV file as a page's MediaRecorder does, in headless Chromium
// with the file as a fake microphone: once for every audio MIME type the
// browser's MediaRecorder accepts, whole (one piece at the end) and in
// one-second pieces (as a page that streams its recording, which then has
// no duration or cues). All recorders run at once on the one capture.
//   node record_in_chromium.mjs SPEECH.wav SECONDS OUT_DIR
// prints a JSON list of {file, mimeType, sliced}.
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

const [wav, seconds, out] = [process.argv[2], Number(process.argv[3]), process.argv[4]];
const candidates = ["audio/webm", "video/webm", "audio/x-matroska", "video/x-matroska", "audio/mp4", "video/mp4", "audio/ogg", "audio/wav"]
  .flatMap((container) => ["", ";codecs=opus", ";codecs=pcm", ";codecs=vorbis", ";codecs=flac", ";codecs=mp4a.40.2"].map((codec) => container + codec));

// A page on a loopback address: capture needs a secure context.
const server = http.createServer((_, response) => response.end("<!doctype html><title>recorder</title>"));
await new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(null)));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vellane-recorder-"));
const browser = await puppeteer.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  userDataDir: profile,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-audio-capture=${wav}%noloop`],
});
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  const recordings = await page.evaluate(async (candidates, seconds) => {
    const types = candidates.filter((type) => MediaRecorder.isTypeSupported(type));
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const recorders = types.flatMap((type) => [0, 1000].map((slice) => {
      const recorder = new MediaRecorder(stream, { mimeType: type });
      const parts = [];
      recorder.ondataavailable = (event) => parts.push(event.data);
      const stopped = new Promise((resolve) => (recorder.onstop = resolve));
      slice ? recorder.start(slice) : recorder.start();
      return { type, sliced: slice > 0, recorder, parts, stopped };
    }));
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    for (const r of recorders) r.recorder.stop();
    const done = [];
    for (const r of recorders) {
      await r.stopped;
      const bytes = new Uint8Array(await new Blob(r.parts).arrayBuffer());
      let binary = "";
      for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      done.push({ mimeType: r.type, recorded: r.recorder.mimeType, sliced: r.sliced, base64: btoa(binary) });
    }
    stream.getTracks().forEach((track) => track.stop());
    return done;
  }, candidates, seconds);
  const list = recordings.map((r, n) => {
    const file = path.join(out, `${n}-${r.mimeType.replace(/[^a-z0-9.-]+/gi, "_")}${r.sliced ? "-sliced" : ""}`);
    fs.writeFileSync(file, Buffer.from(r.base64, "base64"));
    return { file, mimeType: r.mimeType, recorded: r.recorded, sliced: r.sliced };
  });
  console.log(JSON.stringify(list));
} finally {
  await browser.close();
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
