// The console in a real browser: Debian's Chromium, driven by puppeteer-core.
import * as assert from "node:assert/strict";
import { ChildProcess, execFileSync, spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import * as fs from "node:fs";
import * as http from "node:http";
import * as os from "node:os";
import * as path from "node:path";
import { after, before, describe, test } from "node:test";

import puppeteer, { Browser, Page } from "puppeteer-core";

const screenshots = process.env.VELLANE_SCREENSHOT_DIR ?? path.resolve(__dirname, "../../../build/console-screenshots");
const chromium = process.env.VELLANE_CHROMIUM ?? "/usr/bin/chromium";

interface Console {
  server: ChildProcess;
  /** The address it printed first, good for one page load. */
  url: URL;
  /** Its bare address, for a browser that holds its cookie. */
  base: URL;
  /** Another address good for one page load, asked for on its standard input. */
  freshAddress(): Promise<URL>;
}

async function startConsole(...args: string[]): Promise<Console> {
  const server = spawn(process.execPath, [path.resolve(__dirname, "../src/main.js"), ...args], { stdio: ["pipe", "pipe", "inherit"] });
  const lines: string[] = [];
  let wake = () => {};
  let text = "";
  server.stdout!.setEncoding("utf8");
  server.stdout!.on("data", (piece: string) => {
    text += piece;
    const parts = text.split("\n");
    text = parts.pop()!;
    lines.push(...parts);
    wake();
  });
  const ended = new Promise<never>((_, reject) => server.once("exit", (code) => reject(new Error(`the console ended (${code}): ${text}`))));
  ended.catch(() => {});
  const nextLine = async () => {
    while (!lines.length) await Promise.race([new Promise<void>((resolve) => (wake = resolve)), ended]);
    return lines.shift()!;
  };
  const url = new URL(await nextLine());
  return {
    server,
    url,
    base: new URL("/", url),
    freshAddress: async () => {
      server.stdin!.write("\n");
      return new URL(await nextLine());
    },
  };
}

/** The session cookie that an address good for one page load is exchanged for. */
async function sessionOf(address: URL): Promise<string> {
  const answer = await request(address);
  assert.equal(answer.status, 303, answer.body);
  assert.equal(answer.headers.location, "/");
  const cookie = String(answer.headers["set-cookie"]);
  assert.match(cookie, /^vellane-console-\d+=[^;]+; HttpOnly; SameSite=Strict; Path=\/$/);
  return cookie.split(";")[0];
}

function request(
  url: URL,
  options: { method?: string; headers?: Record<string, string>; body?: string } = {},
): Promise<{ status: number; body: string; headers: http.IncomingHttpHeaders }> {
  return new Promise((resolve, reject) => {
    http
      .request(url, { method: options.method ?? "GET", headers: options.headers }, (response) => {
        let body = "";
        response.setEncoding("utf8");
        response.on("data", (piece: string) => (body += piece));
        response.on("end", () => resolve({ status: response.statusCode ?? 0, body, headers: response.headers }));
      })
      .on("error", reject)
      .end(options.body);
  });
}

const get = (url: URL, headers: Record<string, string> = {}) => request(url, { headers });

function launchChromium(...more: string[]): Promise<Browser> {
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), "vellane-chromium-")),
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", ...more],
  });
}

/** The console's temporary folder: the one whose owner file names it. */
function scratchOf(server: ChildProcess): string {
  for (const name of fs.readdirSync(os.tmpdir())) {
    if (!name.startsWith("vellane-console-")) continue;
    const folder = path.join(os.tmpdir(), name);
    try {
      if (fs.readFileSync(path.join(folder, "owner"), "utf8").split(" ")[0] === String(server.pid)) return folder;
    } catch {
      // not a console's
    }
  }
  throw new Error(`no temporary folder of the console ${server.pid}`);
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** Ctrl-C in the page's terminal: what runs or is half typed in the shell goes. */
async function interruptShell(page: Page): Promise<void> {
  await page.bringToFront();
  await page.click("#terminal");
  await page.keyboard.down("Control");
  await page.keyboard.press("c");
  await page.keyboard.up("Control");
}

async function waitFor(condition: () => boolean, timeoutMs: number, what: string): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/** The pids of the console's running transcriptions. */
function transcriptions(server: ChildProcess): number[] {
  return fs
    .readdirSync("/proc")
    .filter((entry) => /^\d+$/.test(entry))
    .filter((pid) => {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
        return stat.includes("(vellane-apple-s)") && stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1] === String(server.pid);
      } catch {
        return false;
      }
    })
    .map(Number);
}

/** Waits until the element's text is `expected` (or matches it); a timeout says what it showed. */
async function waitForText(page: Page, selector: string, expected: string | RegExp, timeout = 30_000): Promise<string> {
  const pattern = typeof expected === "string" ? `^${expected.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$` : expected.source;
  try {
    await page.waitForFunction(
      (selector, pattern) => new RegExp(pattern).test(document.querySelector(selector)?.textContent ?? ""),
      { timeout },
      selector,
      pattern,
    );
  } catch (error) {
    const shown = await page.$eval(selector, (e) => e.textContent ?? "").catch(() => "(no such element)");
    throw new Error(`${selector} did not show ${pattern} in ${timeout} ms; it shows ${JSON.stringify(shown.slice(-400))}`, { cause: error });
  }
  return page.$eval(selector, (e) => e.textContent ?? "");
}

describe("console in Chromium", () => {
  let consoleUnderTest: Console;
  let server: ChildProcess;
  let url: URL;
  // The test's own session, from a second address.
  let cookie: string;
  let browser: Browser;
  let page: Page;
  let workloads: Array<{ label: string; pid: number }>;
  // The folders a console killed outright left behind, and one that is not a console's.
  const stale = fs.mkdtempSync(path.join(os.tmpdir(), "vellane-console-"));
  const notOurs = fs.mkdtempSync(path.join(os.tmpdir(), "vellane-console-"));

  before(async () => {
    fs.mkdirSync(screenshots, { recursive: true });
    fs.writeFileSync(path.join(stale, "owner"), "2147483646 12345\n");
    fs.writeFileSync(path.join(stale, "model.bin"), "x".repeat(1000));
    consoleUnderTest = await startConsole();
    ({ server, url } = consoleUnderTest);
    browser = await launchChromium();
    page = await browser.newPage();
    await page.setViewport({ width: 1500, height: 1000 });
    const pageErrors: string[] = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    await page.goto(url.href, { waitUntil: "load" });
    cookie = await sessionOf(await consoleUnderTest.freshAddress());
    const state = JSON.parse((await get(new URL("/api/state", url), { cookie })).body);
    workloads = state.workloads;
    assert.deepEqual(pageErrors, []);
  });

  after(async () => {
    await browser?.close();
    server?.kill("SIGTERM");
    await new Promise((resolve) => server?.once("exit", resolve));
    fs.rmSync(notOurs, { recursive: true, force: true });
  });

  test("clears the folders of consoles that are gone, and only those", () => {
    assert.ok(!fs.existsSync(stale));
    assert.ok(fs.existsSync(notOurs));
    assert.deepEqual(fs.readFileSync(path.join(scratchOf(server), "owner"), "utf8").split(" ")[0], String(server.pid));
  });

  test("an address is good for one page load, which gives a cookie; nothing else gets in, and the SSH token is never given out", async () => {
    // The page's address lost its token on the way in, and a reload works.
    assert.equal(page.url(), consoleUnderTest.base.href);
    assert.equal(await waitForText(page, "#connection", "live"), "live");
    // The same address again, from anywhere, gets nothing; nor does a wrong
    // token, another host name or a request without the cookie.
    const used = await get(url);
    assert.equal(used.status, 403);
    assert.equal(used.headers["set-cookie"], undefined);
    assert.match(used.body, /has been used/);
    const fresh = await consoleUnderTest.freshAddress();
    const token = fresh.searchParams.get("token")!;
    assert.equal((await get(new URL(`/?token=${token}x`, url))).status, 403);
    assert.equal((await get(fresh, { host: `attacker.example:${url.port}` })).status, 403);
    assert.equal((await get(new URL("/api/state", url))).status, 403);
    // A cookie with its last character changed (to another one: a session
    // whose cookie ends in "x" is one in 64).
    const forged = cookie.replace(/(.)(=*)$/, (_, last: string, padding: string) => (last === "x" ? "y" : "x") + padding);
    assert.notEqual(forged, cookie);
    assert.equal((await get(new URL("/api/state", url), { cookie: forged })).status, 403);
    assert.equal((await get(new URL("/api/state", url), { cookie, host: `attacker.example:${url.port}` })).status, 403);
    const other = await sessionOf(fresh);
    assert.equal(other, cookie);  // one session, whichever address brought it
    const home = await get(consoleUnderTest.base, { cookie });
    assert.equal(home.status, 200);
    // The tunnels were started with the SSH token in their environment.
    const state = JSON.parse((await get(new URL("/api/state", url), { cookie })).body);
    const environ = fs.readFileSync(`/proc/${state.programs.peer}/environ`, "utf8");
    const sshToken = /(?:^|\0)VELLANE_SSH_TOKEN=([^\0]*)/.exec(environ)?.[1];
    assert.ok(sshToken && sshToken.length >= 16);
    assert.ok(!JSON.stringify(state).includes(sshToken));
    assert.ok(!home.body.includes(sshToken));

    // The first address, opened again by a browser of its own (as another
    // account that read it from a browser's command line would), shows nothing of the console.
    const stranger = await launchChromium();
    try {
      const strange = await stranger.newPage();
      const response = await strange.goto(url.href, { waitUntil: "load" });
      assert.equal(response?.status(), 403);
      assert.equal(await strange.$("#terminal"), null);
    } finally {
      await stranger.close();
    }

    // What the page asks wrongly gets a 400 with the reason.
    const post = (route: string, body: string) => request(new URL(route, url), { method: "POST", headers: { cookie }, body });
    for (const [route, body, reason] of [
      ["/api/terminal/resize", "{cols:", /JSON/],
      ["/api/speech/transcribe?locale=tlh&recording=jfk.wav", "", /no such locale: tlh/],
      ["/api/speech/transcribe?locale=en-US&recording=../../etc/passwd", "", /no such recording/],
      ["/api/speech/transcribe?locale=en-US", "not audio", /could not be opened/],
    ] as const) {
      const answer = await post(route, body);
      assert.equal(answer.status, 400, `${route}: ${answer.body}`);
      assert.match(JSON.parse(answer.body).error, reason);
    }
  });

  test("the monitor panel shows the workloads and the chart gains points", async () => {
    for (const w of workloads) {
      await page.waitForFunction(
        (pid, label) => document.querySelector(`#tree tr[data-pid="${pid}"] td.label`)?.textContent === label,
        { timeout: 20_000 },
        w.pid,
        w.label,
      );
    }
    // The forking agent's short-lived children show under it.
    await page.waitForFunction(() => [...document.querySelectorAll("#tree td.label")].some((c) => c.textContent === "↳ forking agent"), { timeout: 20_000 });
    const points = async () => Number(await page.$eval("#chart", (c) => (c as HTMLElement).dataset.points));
    const before = await points();
    await page.waitForFunction((n) => Number((document.querySelector("#chart") as HTMLElement).dataset.points) >= n + 2, { timeout: 20_000 }, before);
    assert.ok((await page.$$("#chart canvas")).length > 0);
    assert.notEqual(await page.$eval("#pressure", (e) => e.textContent), "–");
    await page.screenshot({ path: path.join(screenshots, "monitor.png"), fullPage: true });
  });

  test("the terminal types through the hub, follows the window's size and closes", async () => {
    await waitForText(page, "#terminal-state", "open");
    await waitForText(page, ".xterm-rows", /[$#]\s*$/);
    await page.click("#terminal");
    await page.keyboard.type("echo console-$((6*7))\n");
    await waitForText(page, ".xterm-rows", /console-42/);
    await page.screenshot({ path: path.join(screenshots, "terminal.png"), fullPage: true });

    // Each answer carries its own mark, so an earlier one still on the screen is not taken for it.
    let asked = 0;
    const columns = async () => {
      const mark = `size-${++asked}-`;
      await page.keyboard.type(`stty size | sed 's/ /x/; s/^/${mark}/'\n`);
      const pattern = new RegExp(`${mark}\\d+x(\\d+)`);
      return Number(pattern.exec(await waitForText(page, ".xterm-rows", pattern))![1]);
    };
    const wide = await columns();
    await page.setViewport({ width: 1100, height: 1000 });
    await new Promise((resolve) => setTimeout(resolve, 500));
    const narrow = await columns();
    assert.ok(narrow < wide, `${narrow} columns after narrowing the window, ${wide} before`);

    await page.click("#terminal-close");
    await waitForText(page, "#terminal-state", "closed");
    await page.click("#terminal-open");
    await waitForText(page, "#terminal-state", "open");
    await page.setViewport({ width: 1500, height: 1000 });
  });

  test("a bundled recording and an uploaded file are transcribed", async () => {
    // The state line names the file once it is done, with the time it took or what went wrong.
    const transcribed = async (file: string) => {
      const name = file.replace(/\./g, "\\.");
      assert.match(await waitForText(page, "#speech-state", new RegExp(`^${name}: `), 240_000), new RegExp(`^${name}: \\d+\\.\\d\\d s$`));
      return (await page.$eval("#transcript", (e) => e.textContent ?? "")).toLowerCase();
    };
    await page.select("#recording", "jfk.wav");
    await page.click("#transcribe");
    assert.match(await transcribed("jfk.wav"), /ask not what your country can do for you/);
    await page.screenshot({ path: path.join(screenshots, "speech.png"), fullPage: true });

    const upload = await page.$("#upload");
    const reading = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";
    await (upload as unknown as { uploadFile(file: string): Promise<void> }).uploadFile(reading);
    await page.click("#transcribe");
    assert.match(await transcribed(path.basename(reading)), /dashwood/);
  });

  test("dictation shows words while someone speaks into the microphone, and the whole text after", async () => {
    // Chromium's fake microphone plays a real recording once, from the start
    // of the capture.
    const spoken = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "vellane-dictation-")), "spoken.wav");
    const jfk = path.join(os.homedir(), ".cache/vellane/whisper.cpp-1.8.5/samples/jfk.wav");
    execFileSync("sox", [jfk, "-r", "48000", spoken, "pad", "0.3", "0"]);
    const seconds = Number(execFileSync("soxi", ["-D", spoken], { encoding: "utf8" }));
    const speaker = await launchChromium("--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${spoken}%noloop`);
    try {
      const tab = await speaker.newPage();
      await tab.goto((await consoleUnderTest.freshAddress()).href, { waitUntil: "load" });
      await tab.waitForFunction(() => [...document.querySelectorAll("#locale option")].some((o) => (o as HTMLOptionElement).value === "en-US"));
      await tab.select("#locale", "en-US");
      const started = Date.now();
      await tab.click("#dictate");
      // Words come while the recording still plays: greyed while they may
      // change, then settled.
      const firstWords = await tab.waitForFunction(
        () => /\w/.test((document.querySelector("#volatile")?.textContent ?? "") + (document.querySelector("#settled")?.textContent ?? "")),
        { timeout: 60_000 },
      ).then(() => Date.now() - started);
      assert.ok(firstWords < seconds * 1000, `the first words came ${firstWords} ms after the start of a ${seconds} s recording`);
      assert.equal(await tab.$eval("#volatile", (e) => getComputedStyle(e).fontStyle), "italic");
      await tab.screenshot({ path: path.join(screenshots, "dictation.png"), fullPage: true });
      await sleep(Math.max(0, started + seconds * 1000 + 1000 - Date.now()));
      await tab.click("#dictate");
      await waitForText(tab, "#speech-state", /^Dictation \(en-US\): \d+\.\d s$/, 60_000);
      const words = (await tab.$eval("#settled", (e) => e.textContent ?? "")).toLowerCase().replace(/[^a-z' ]/g, "").split(/ +/).join(" ");
      assert.match(words, /ask not what your country can do for you ask what you can do for your country/);
      assert.equal(await tab.$eval("#volatile", (e) => e.textContent), "");
      // The program ends once it has written the whole text.
      await waitFor(() => transcriptions(server).length === 0, 10_000, "the listening to end");
    } finally {
      await speaker.close();
    }
  });

  test("dictation without a microphone, or without leave to use it, says why", async () => {
    for (const [args, reason] of [
      [["--use-fake-ui-for-media-stream"], /^Dictation: no microphone was found$/],
      [["--use-fake-device-for-media-stream", "--deny-permission-prompts"], /^Dictation: the microphone was not allowed; allow it for this page and try again$/],
    ] as const) {
      const browser = await launchChromium(...args);
      try {
        const tab = await browser.newPage();
        await tab.goto((await consoleUnderTest.freshAddress()).href, { waitUntil: "load" });
        await tab.click("#dictate");
        await waitForText(tab, "#speech-state", reason);
        assert.equal(await tab.$eval("#dictate", (e) => e.getAttribute("aria-pressed")), "false");
      } finally {
        await browser.close();
      }
    }
    // A WebSocket from anything but the console's own page gets nothing.
    const refused = await new Promise<number>((resolve) => {
      http
        .get(new URL("/api/speech/listen?locale=en-US", url), {
          headers: { cookie, connection: "Upgrade", upgrade: "websocket", "sec-websocket-version": "13", "sec-websocket-key": randomBytes(16).toString("base64"), origin: "http://attacker.example" },
        })
        .on("response", (response) => resolve(response.statusCode ?? 0))
        .on("upgrade", () => resolve(101))
        .on("error", () => resolve(-1));
    });
    assert.equal(refused, 403);
  });

  test("a second tab and a reload attach to the running shell; input comes from either", async () => {
    await waitForText(page, "#terminal-state", "open");
    await page.click("#terminal");
    await page.keyboard.type("echo shell-$$-$((1+1))\n");
    const pid = /shell-(\d+)-2/.exec(await waitForText(page, ".xterm-rows", /shell-\d+-2/))![1];

    const second = await browser.newPage();
    await second.setViewport({ width: 1500, height: 1000 });
    await second.goto(consoleUnderTest.base.href, { waitUntil: "load" });
    await waitForText(second, "#terminal-state", "open");
    await waitForText(second, ".xterm-rows", new RegExp(`shell-${pid}-2`)); // the screen so far
    await second.click("#terminal");
    await second.keyboard.type("echo second-$((2*21))\n");
    await waitForText(second, ".xterm-rows", /second-42/);
    // A tab in the background draws nothing: each is looked at in front.
    await page.bringToFront();
    await waitForText(page, ".xterm-rows", /second-42/);
    assert.equal(await page.$eval("#terminal-state", (e) => e.textContent), "open");
    await page.click("#terminal");
    await page.keyboard.type("echo first-$((3*11))\n");
    await second.bringToFront();
    await waitForText(second, ".xterm-rows", /first-33/);
    await second.close();
    await page.bringToFront();

    await page.reload({ waitUntil: "load" });
    await waitForText(page, "#terminal-state", "open");
    await waitForText(page, ".xterm-rows", /first-33/);
    await page.click("#terminal");
    await page.keyboard.type("echo again-$$\n");
    await waitForText(page, ".xterm-rows", new RegExp(`again-${pid}`)); // the same shell
  });

  test("a paste of more than a mebibyte reaches the shell whole", async () => {
    const text = randomBytes(1_200_000).toString("base64").slice(0, 1_500_000);
    await page.click("#terminal");
    await page.keyboard.type(`stty raw -echo; echo ready-$((5*5)); head -c ${text.length} | sha256sum; stty sane\n`);
    await waitForText(page, ".xterm-rows", /ready-25/);
    // As the browser delivers a paste from the clipboard.
    await page.evaluate((text) => {
      const pasted = new DataTransfer();
      pasted.setData("text/plain", text);
      document.querySelector("#terminal textarea")!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: pasted, bubbles: true, cancelable: true }));
    }, text);
    await waitForText(page, ".xterm-rows", new RegExp(createHash("sha256").update(text).digest("hex")), 60_000);
  });

  test("uploads that are too large or abandoned leave nothing; a transcription ends with its page; two run at most", async () => {
    const scratch = scratchOf(server);
    const uploads = () => fs.readdirSync(scratch).filter((name) => name.startsWith("upload-"));
    const transcribe = (length: number) =>
      http.request(new URL("/api/speech/transcribe?locale=en-US&name=talk.wav", url), {
        method: "POST",
        headers: { cookie, "content-length": String(length) },
      });
    const answer = (sent: http.ClientRequest) =>
      new Promise<{ status: number; body: string }>((resolve, reject) => {
        sent.once("response", (response) => {
          let body = "";
          response.setEncoding("utf8");
          response.on("data", (piece: string) => (body += piece));
          response.on("end", () => resolve({ status: response.statusCode ?? 0, body }));
        });
        sent.once("error", reject);
      });

    // Refused on its stated length, before any of the body is sent.
    const huge = transcribe(201 << 20);
    const refused = answer(huge);
    huge.flushHeaders();
    const { status, body } = await refused;
    huge.destroy();
    assert.equal(status, 413);
    assert.match(JSON.parse(body).error, /larger than 200 MiB/);

    const abandoned = transcribe(10 << 20);
    abandoned.on("error", () => {});
    abandoned.write(Buffer.alloc(1 << 20));
    await waitFor(() => uploads().length === 1, 5000, "the upload to start");
    abandoned.destroy();
    await waitFor(() => uploads().length === 0, 5000, "the abandoned upload to be removed");

    // Two long transcriptions; a third is refused; hanging up ends them.
    const long = path.join(scratch, "..", `long-${process.pid}.wav`);
    execFileSync("sox", [...Array(30).fill(path.join(os.homedir(), ".cache/vellane/whisper.cpp-1.8.5/samples/jfk.wav")), long]);
    try {
      const audio = fs.readFileSync(long);
      const running = [transcribe(audio.length), transcribe(audio.length)];
      try {
        for (const sent of running) {
          sent.on("error", () => {});
          sent.end(audio);
        }
        await waitFor(() => transcriptions(server).length === 2, 30_000, "two transcriptions to run");
        const third = transcribe(audio.length);
        const busy = answer(third);
        third.flushHeaders();
        assert.equal((await busy).status, 429);
        third.destroy();
      } finally {
        for (const sent of running) sent.destroy();
      }
      await waitFor(() => transcriptions(server).length === 0, 5000, "the transcriptions to end with their requests");
      await waitFor(() => uploads().length === 0, 5000, "their uploads to be removed");
    } finally {
      fs.rmSync(long, { force: true });
    }
  });

  test("speech: the menu takes over from a chosen file, which can be cleared; errors name the file", async () => {
    const notAudio = path.join(os.tmpdir(), `notes-${process.pid}.txt`);
    fs.writeFileSync(notAudio, "not audio at all\n");
    try {
      const upload = (await page.$("#upload")) as unknown as { uploadFile(file: string): Promise<void> };
      await upload.uploadFile(notAudio);
      await page.click("#transcribe");
      const shown = await waitForText(page, "#speech-state", new RegExp(`^notes-${process.pid}\\.txt: `), 60_000);
      assert.ok(shown.includes(`notes-${process.pid}.txt`) && !shown.includes(os.tmpdir() + "/vellane-console-"), shown);
      assert.equal(await page.$eval("#upload-clear", (b) => (b as HTMLButtonElement).disabled), false);
      await page.click("#upload-clear");
      assert.equal(await page.$eval("#upload", (i) => (i as HTMLInputElement).files!.length), 0);

      await upload.uploadFile(notAudio);
      await page.select("#recording", "jfk.wav");
      assert.equal(await page.$eval("#upload", (i) => (i as HTMLInputElement).files!.length), 0);
      await page.click("#transcribe");
      await waitForText(page, "#speech-state", /^jfk\.wav: \d+\.\d\d s$/, 120_000);
    } finally {
      fs.rmSync(notAudio, { force: true });
    }
  });

  test("the chart keeps a drag's zoom while points arrive; a narrow window stacks the panels", async () => {
    const box = (await (await page.$("#chart .u-over"))!.boundingBox())!;
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.8, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    // The page's chart, as its own script sees it.
    const view = () => page.evaluate("({ min: chart.scales.x.min, first: chart.data[0][0], points: chart.data[0].length })") as Promise<{ min: number; first: number; points: number }>;
    const zoomed = await view();
    assert.ok(zoomed.min > zoomed.first, `zoomed to ${zoomed.min}, first point ${zoomed.first}`);
    await page.waitForFunction((n) => Number((document.querySelector("#chart") as HTMLElement).dataset.points) >= n + 2, { timeout: 20_000 }, zoomed.points);
    assert.equal((await view()).min, zoomed.min);

  });

  test("a phone's width: the panels stack, the table shows name, CPU and RSS first, the terminal keeps 40 columns", async () => {
    // A phone lays a page out at its own width only when the page says so.
    const visible = async () =>
      page.evaluate(() => {
        const wrap = document.querySelector("#tree-wrap")!.getBoundingClientRect();
        const heads = [...document.querySelectorAll("#tree thead th")].map((th) => ({ text: th.textContent, right: th.getBoundingClientRect().right }));
        return { width: window.innerWidth, scrollWidth: document.documentElement.scrollWidth, shown: heads.filter((h) => h.right <= wrap.right + 1).map((h) => h.text) };
      });
    const columnsAt = async (viewport: { width: number; height: number; isMobile?: boolean; hasTouch?: boolean }) => {
      await page.setViewport(viewport);
      await page.waitForFunction((w) => window.innerWidth === w, { timeout: 10_000 }, viewport.width);
      await sleep(300);  // the terminal follows the window a little later
      return { ...(await visible()), cols: (await page.evaluate("terminal.cols")) as number };
    };
    const phone = await columnsAt({ width: 390, height: 844, isMobile: true, hasTouch: true });
    const lefts = await page.evaluate(() => ["#monitor", "#tunnel", "#speech"].map((s) => Math.round(document.querySelector(s)!.getBoundingClientRect().left)));
    await page.screenshot({ path: path.join(screenshots, "narrow.png"), fullPage: true });
    assert.equal(phone.width, 390);
    assert.ok(phone.scrollWidth <= 390, `the page is ${phone.scrollWidth} px wide`);
    assert.deepEqual(phone.shown.slice(0, 3), ["process", "CPU %", "RSS"]);
    assert.ok(phone.cols >= 40, `the terminal has ${phone.cols} columns`);
    assert.equal(new Set(lefts).size, 1, `panels at ${lefts}`);
    const laptop = await columnsAt({ width: 1280, height: 800 });
    assert.ok(laptop.shown.includes("RSS"), `at 1280 px the table shows ${laptop.shown}`);
    await page.setViewport({ width: 1500, height: 1000 });
  });

  test("the keyboard leaves the terminal by Escape then Tab; every control has a name; states are announced", async () => {
    await waitForText(page, "#terminal-state", "open");
    await page.bringToFront();
    await page.click("#terminal");
    const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.className || "");
    // Keys go to a program that ignores them, not to the shell's line editor.
    await page.keyboard.type("cat > /dev/null\n");
    await page.keyboard.press("Tab");  // the program's, as any key
    assert.match(await focused(), /xterm-helper-textarea/);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "recording");
    await page.click("#terminal");
    await page.keyboard.press("Escape");
    await page.keyboard.down("Shift");
    await page.keyboard.press("Tab");
    await page.keyboard.up("Shift");
    assert.equal(await focused(), "terminal-close");
    const help = await page.$eval("#terminal textarea", (t) => document.getElementById(t.getAttribute("aria-describedby") ?? "")?.textContent ?? "");
    assert.match(help, /Escape then Tab/);
    await interruptShell(page);

    // What a screen reader says of each control and region.
    const unnamed: string[] = [];
    for (const handle of await page.$$("button, select, input, [tabindex], table, #chart, #terminal textarea")) {
      const node = await page.accessibility.snapshot({ root: handle, interestingOnly: false });
      if (!node?.name?.trim()) unnamed.push(await handle.evaluate((e) => e.outerHTML.slice(0, 80)));
    }
    assert.deepEqual(unnamed, []);
    for (const id of ["connection", "terminal-state", "speech-state"]) {
      assert.equal(await page.$eval(`#${id}`, (e) => e.getAttribute("aria-live")), "polite", id);
    }
    assert.match(await page.$eval("#chart-summary", (e) => e.textContent ?? ""), /tree CPU \d+\.\d %, summed RSS \d+\.\d MB/);
  });

  test("a tab that only loads types nothing, though the output it redraws asks the terminal questions", async () => {
    const typed = path.join(os.tmpdir(), `typed-${process.pid}`);
    fs.rmSync(typed, { force: true });
    await waitForText(page, "#terminal-state", "open");
    await page.bringToFront();
    await page.click("#terminal");
    // A second from now a program asks for the cursor's place, the device's
    // attributes and the foreground colour; cat keeps what the terminal answers.
    await page.keyboard.type(`stty -icanon -echo; (sleep 1; printf '\\033[6n\\033[c\\033]10;?\\033\\\\') & cat > ${typed}; stty sane\n`);
    const answers = (text: string) => ({
      position: (text.match(/\x1b\[\d+;\d+R/g) ?? []).length,
      attributes: (text.match(/\x1b\[\?[\d;]*c/g) ?? []).length,
      colour: (text.match(/\x1b\]10;rgb:/g) ?? []).length,
    });
    const once = { position: 1, attributes: 1, colour: 1 };
    const file = () => (fs.existsSync(typed) ? fs.readFileSync(typed, "latin1") : "");
    await waitFor(() => JSON.stringify(answers(file())) === JSON.stringify(once), 30_000, `the page to answer once: ${JSON.stringify(file())}`);

    const second = await browser.newPage();
    try {
      await second.setViewport({ width: 1500, height: 1000 });
      await second.goto(consoleUnderTest.base.href, { waitUntil: "load" });
      await waitForText(second, "#terminal-state", "open");
      await waitForText(second, ".xterm-rows", /cat >/);
      // What the tab types after it loaded comes after anything it said on loading.
      await second.click("#terminal");
      await second.keyboard.type("Z");
      await waitFor(() => file().endsWith("Z"), 30_000, `the key typed in the second tab: ${JSON.stringify(file())}`);
      assert.deepEqual(answers(file()), once, JSON.stringify(file()));
    } finally {
      await second.close();
      await interruptShell(page);
      fs.rmSync(typed, { force: true });
    }
  });
});

interface Figures {
  long: number[];
  frames: number[];
  echoes: number[];
}

// What a person feels of the page while typing `keys` keys at a shell
// prompt, one every 300 ms: the main thread's long tasks, the time between
// frames, and the time from a key press to its echo on the terminal's
// screen. Every key typed must be echoed, however long that takes.
async function feel(page: Page, keys: number): Promise<Figures> {
  await page.bringToFront();
  await page.click("#terminal");
  await page.evaluate(() => {
    const m = { long: [] as number[], frames: [] as number[], echoes: [] as number[], stop: false };
    (window as unknown as { feel: typeof m }).feel = m;
    new PerformanceObserver((list) => list.getEntries().forEach((e) => m.long.push(e.duration))).observe({ type: "longtask" });
    let last = performance.now();
    const frame = (t: number) => {
      m.frames.push(t - last);
      last = t;
      if (!m.stop) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    const rows = document.querySelector("#terminal .xterm-rows")!;
    let pressed = 0;
    let before = "";
    document.addEventListener("keydown", () => ((pressed = performance.now()), (before = rows.textContent ?? "")), true);
    new MutationObserver(() => {
      if (pressed && rows.textContent !== before) {
        m.echoes.push(performance.now() - pressed);
        pressed = 0;
      }
    }).observe(rows, { subtree: true, childList: true, characterData: true });
  });
  await page.keyboard.type("# ");
  for (let i = 0; i < keys; i++) {
    await page.keyboard.press("x");
    await sleep(300);
  }
  await waitForText(page, "#terminal .xterm-rows", new RegExp(`# x{${keys}}(?!x)`), 60_000);
  await page.keyboard.press("Enter");
  return page.evaluate(() => {
    const m = (window as unknown as { feel: Figures & { stop: boolean } }).feel;
    m.stop = true;
    return { long: m.long, frames: m.frames.slice(1), echoes: m.echoes };
  });
}

const quantile = (values: number[], q: number) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : 0;
};

function summary(figures: Figures) {
  const round = (n: number) => Math.round(n * 10) / 10;
  return {
    longTasks: figures.long.length,
    longestTaskMs: round(Math.max(0, ...figures.long)),
    frameP99Ms: round(quantile(figures.frames, 0.99)),
    echoP50Ms: round(quantile(figures.echoes, 0.5)),
    echoP90Ms: round(quantile(figures.echoes, 0.9)),
    echoes: figures.echoes.length,
  };
}

describe("console with a tree of a thousand processes", () => {
  const consoles: ChildProcess[] = [];
  let browser: Browser;
  after(async () => {
    await browser?.close();
    for (const server of consoles) server.kill("SIGTERM");
    await Promise.all(consoles.map((server) => new Promise((resolve) => server.exitCode === null ? server.once("exit", resolve) : resolve(null))));
  });

  test("draws only the rows in view, keeps its chart over a reload, and reports how it feels beside a small tree", async () => {
    const [small, large] = await Promise.all([startConsole(), startConsole("--crowd", "1000")]);
    consoles.push(small.server, large.server);
    browser = await launchChromium();
    const open = async (at: URL) => {
      const page = await browser.newPage();
      await page.setViewport({ width: 1500, height: 1000 });
      await page.goto(at.href, { waitUntil: "load" });
      await waitForText(page, "#terminal-state", "open");
      await waitForText(page, ".xterm-rows", /[$#]\s*$/);
      return page;
    };
    const smallPage = await open(small.url);
    const largePage = await open(large.url);
    await largePage.bringToFront();
    const processes = Number(await waitForText(largePage, "#process-count", /^1\d{3}$/, 30_000));
    const treeShownAt = Date.now();

    const rows = await largePage.$$eval("#tree tbody tr:not(.spacer)", (r) => r.length);
    assert.ok(rows < 100, `${rows} rows drawn for ${processes} processes`);
    // Scrolled to its end, the list's end is drawn, in view, with nothing
    // left below it. The tree still changes (the forking agent), so the
    // scroll is made again until a drawing after it shows the end.
    type ListEnd = { lastRow: number; view: number; below: number };
    await largePage.evaluate(() => {
      (window as unknown as { listEnd: () => ListEnd }).listEnd = () => {
        const drawn = [...document.querySelectorAll("#tree tbody tr:not(.spacer)")];
        return {
          lastRow: drawn[drawn.length - 1]?.getBoundingClientRect().bottom ?? 0,
          view: document.querySelector("#tree-wrap")!.getBoundingClientRect().bottom,
          below: (document.querySelector("#tree-bottom") as HTMLElement).getBoundingClientRect().height,
        };
      };
    });
    const listEnd = () => largePage.evaluate(() => (window as unknown as { listEnd: () => ListEnd }).listEnd());
    await largePage
      .waitForFunction(() => {
        const { lastRow, view, below } = (window as unknown as { listEnd: () => ListEnd }).listEnd();
        if (lastRow > 0 && lastRow <= view + 1 && lastRow > view - 40 && below < 1) return true;
        const wrap = document.querySelector("#tree-wrap")!;
        wrap.scrollTo(0, wrap.scrollHeight);
        return false;
      }, { timeout: 30_000 })
      .catch(async (error) => {
        throw new Error(`the list's end was not drawn: ${JSON.stringify(await listEnd())}`, { cause: error });
      });
    await largePage.screenshot({ path: path.join(screenshots, "thousand.png") });

    const smallFigures = summary(await feel(smallPage, 50));
    const largeFigures = summary(await feel(largePage, 50));
    const report = { processes, small: smallFigures, large: largeFigures, echoP90Ratio: Math.round((largeFigures.echoP90Ms / smallFigures.echoP90Ms) * 100) / 100 };
    fs.writeFileSync(path.join(screenshots, "..", "console-report.json"), JSON.stringify(report, null, 2) + "\n");
    console.log(`console report: ${JSON.stringify(report)}`);

    // The chart after a reload covers the time the console has run, not the
    // history's few samples of this tree (the typing above took half a minute):
    // it starts no later than the tree was first shown.
    await largePage.reload({ waitUntil: "load" });
    await largePage.waitForFunction(() => Number((document.querySelector("#chart") as HTMLElement).dataset.points) > 0, { timeout: 30_000 });
    const first = Number(await largePage.$eval("#chart", (c) => (c as HTMLElement).dataset.first));
    assert.ok(first <= treeShownAt, `after a reload the chart starts ${((first - treeShownAt) / 1000).toFixed(1)} s after the tree was first shown`);
  });
});
