// The console in a real browser: Debian's Chromium, driven by puppeteer-core.
import * as assert from "node:assert/strict";
import { ChildProcess, spawn } from "node:child_process";
import * as fs from "node:fs";
import * as http from "node:http";
import * as os from "node:os";
import * as path from "node:path";
import { after, before, describe, test } from "node:test";

import puppeteer, { Browser, Page } from "puppeteer-core";

const screenshots = process.env.VELLANE_SCREENSHOT_DIR ?? path.resolve(__dirname, "../../../build/console-screenshots");
const chromium = process.env.VELLANE_CHROMIUM ?? "/usr/bin/chromium";

function startConsole(): Promise<{ server: ChildProcess; url: URL }> {
  const server = spawn(process.execPath, [path.resolve(__dirname, "../src/main.js")], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let text = "";
    server.stdout!.setEncoding("utf8");
    server.stdout!.on("data", (piece: string) => {
      text += piece;
      const line = text.split("\n");
      if (line.length > 1) resolve({ server, url: new URL(line[0]) });
    });
    server.once("exit", (code) => reject(new Error(`the console ended (${code}): ${text}`)));
  });
}

function request(url: URL, options: { method?: string; headers?: Record<string, string>; body?: string } = {}): Promise<{ status: number; body: string }> {
  return new Promise((resolve, reject) => {
    http
      .request(url, { method: options.method ?? "GET", headers: options.headers }, (response) => {
        let body = "";
        response.setEncoding("utf8");
        response.on("data", (piece: string) => (body += piece));
        response.on("end", () => resolve({ status: response.statusCode ?? 0, body }));
      })
      .on("error", reject)
      .end(options.body);
  });
}

const get = (url: URL, headers: Record<string, string> = {}) => request(url, { headers });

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
  let server: ChildProcess;
  let url: URL;
  let browser: Browser;
  let page: Page;
  let workloads: Array<{ label: string; pid: number }>;

  before(async () => {
    fs.mkdirSync(screenshots, { recursive: true });
    ({ server, url } = await startConsole());
    browser = await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), "vellane-chromium-")),
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    page = await browser.newPage();
    await page.setViewport({ width: 1500, height: 1000 });
    const pageErrors: string[] = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    await page.goto(url.href, { waitUntil: "load" });
    const state = JSON.parse((await get(new URL("/api/state", url), { "x-console-token": url.searchParams.get("token")! })).body);
    workloads = state.workloads;
    assert.deepEqual(pageErrors, []);
  });

  after(async () => {
    await browser?.close();
    server?.kill("SIGTERM");
    await new Promise((resolve) => server?.once("exit", resolve));
  });

  test("answers only with its token, under its own address, and never gives out the SSH token", async () => {
    const token = url.searchParams.get("token")!;
    assert.equal((await get(new URL("/api/state", url))).status, 403);
    assert.equal((await get(new URL(`/?token=${token}x`, url))).status, 403);
    assert.equal((await get(new URL(`/?token=${token}`, url), { host: `attacker.example:${url.port}` })).status, 403);
    const page = await get(new URL(`/?token=${token}`, url));
    assert.equal(page.status, 200);
    // The tunnels were started with the SSH token in their environment.
    const state = JSON.parse((await get(new URL("/api/state", url), { "x-console-token": token })).body);
    const environ = fs.readFileSync(`/proc/${state.programs.peer}/environ`, "utf8");
    const sshToken = /(?:^|\0)VELLANE_SSH_TOKEN=([^\0]*)/.exec(environ)?.[1];
    assert.ok(sshToken && sshToken.length >= 16);
    assert.ok(!JSON.stringify(state).includes(sshToken));
    assert.ok(!page.body.includes(sshToken));

    // What the page asks wrongly gets a 400 with the reason.
    const post = (route: string, body: string) => request(new URL(route, url), { method: "POST", headers: { "x-console-token": token }, body });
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
  });;
});
