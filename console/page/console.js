// The console page: the monitor's tree and chart, a terminal through the
// tunnel's hub, and transcriptions. Everything comes from the console's own
// server, which drives the three programs.
"use strict";

const $ = (id) => document.getElementById(id);

// The console's session cookie goes with every request of this page.
async function api(path, { method = "GET", body, type = "application/json" } = {}) {
  const response = await fetch(path, { method, body, headers: { "content-type": type } });
  const value = await response.json();
  if (!response.ok) throw new Error(value.error ?? response.statusText);
  return value;
}

const megabytes = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;

// ---- Monitor: table, facts and chart -------------------------------------

const labels = new Map();
const points = [[], [], []]; // seconds, CPU %, memory MB
let chartSpanMs = 10 * 60_000;
let chart;
// Set while the person has zoomed in by dragging; new points then leave the view alone.
let zoomed = false;

const clockTime = (seconds) => new Date(seconds * 1000).toLocaleTimeString([], { hour12: false });

function makeChart() {
  const element = $("chart");
  chart = new uPlot(
    {
      width: element.clientWidth || 600,
      height: 220,
      scales: { x: { time: true }, cpu: { range: (_, lo, hi) => [0, Math.max(10, hi * 1.1)] }, mem: { range: (_, lo, hi) => [0, Math.max(1, hi * 1.1)] } },
      series: [
        {},
        { label: "tree CPU %", scale: "cpu", stroke: "#d9480f", width: 2 },
        { label: "tree RSS MB (summed)", scale: "mem", stroke: "#2f6fde", width: 2 },
      ],
      axes: [{ space: 90, incrs: [1, 2, 5, 10, 15, 30, 60, 120, 300, 600], values: (_, ticks) => ticks.map(clockTime) }, { scale: "cpu", label: "CPU %" }, { scale: "mem", side: 1, label: "MB", grid: { show: false } }],
      hooks: {
        setSelect: [(u) => {
          if (u.select.width > 0) zoomed = true;
        }],
      },
    },
    points,
    element,
  );
  chart.root.querySelector(".u-legend")?.setAttribute("aria-label", "Chart legend: each series and its value at the cursor");
  // uPlot's double click shows everything again.
  chart.over.addEventListener("dblclick", () => {
    zoomed = false;
  });
  window.addEventListener("resize", () => chart.setSize({ width: element.clientWidth, height: 220 }));
}

function addPoint(at, cpu, resident) {
  if (points[0].length && at / 1000 <= points[0][points[0].length - 1]) return;
  points[0].push(at / 1000);
  points[1].push(cpu);
  points[2].push(resident / 1048576);
  while (points[0].length && points[0][0] < (at - chartSpanMs) / 1000) for (const series of points) series.shift();
  chart.setData(points, !zoomed);
  const first = points[0][0];
  $("chart").dataset.points = String(points[0].length);
  $("chart").dataset.first = String(first * 1000);
  $("chart-span").textContent = at - first * 1000 >= chartSpanMs - 5000 ? "the last 10 minutes" : `since ${clockTime(first)}`;
  $("chart-summary").textContent = `At ${clockTime(at / 1000)}: tree CPU ${cpu.toFixed(1)} %, summed RSS ${megabytes(resident)}; ${points[0].length} samples since ${clockTime(first)}.`;
}

// The tree in depth-first order from its root, children by pid.
function treeOrder(processes) {
  const byParent = new Map();
  const pids = new Set(processes.map((p) => p.pid));
  for (const p of processes) {
    const parent = pids.has(p.ppid) ? p.ppid : 0;
    if (!byParent.has(parent)) byParent.set(parent, []);
    byParent.get(parent).push(p);
  }
  const ordered = [];
  const visit = (parent, depth, inherited) => {
    for (const p of (byParent.get(parent) ?? []).sort((a, b) => a.pid - b.pid)) {
      const label = p.label || labels.get(p.pid) || "";
      ordered.push({ ...p, depth, label: label || (inherited ? `↳ ${inherited}` : "") });
      visit(p.pid, depth + 1, label || inherited);
    }
  };
  visit(0, 0, "");
  return ordered;
}

// The table shows only the rows in view (and a few around them): a tree of
// a thousand processes costs the same few dozen rows, whose cells change
// only where their text did. Spacer rows above and below keep the
// scrollbar true to the whole list.
const kRowsAround = 10;
let treeRows = [];
let rowHeight = 0;
let renderQueued = false;
const rowPool = [];

// The name, CPU and RSS first: what a narrow window shows without scrolling.
function rowCells(p) {
  return [
    ["\u00a0\u00a0".repeat(p.depth) + p.name, "name"],
    [p.cpu === null ? "–" : p.cpu.toFixed(1), "num"],
    [megabytes(p.resident), "num"],
    [String(p.pid), "num"],
    [p.label, "label"],
    [p.command, ""],
    [p.status, ""],
  ];
}

function poolRow(index) {
  while (rowPool.length <= index) {
    const row = document.createElement("tr");
    for (let i = 0; i < 7; ++i) row.append(document.createElement("td"));
    rowPool.push(row);
  }
  return rowPool[index];
}

function renderTree() {
  renderQueued = false;
  const wrap = $("tree-wrap");
  const [top, bottom] = [$("tree-top"), $("tree-bottom")];
  const body = $("tree").tBodies[0];
  if (!rowHeight) {
    const probe = poolRow(0);
    probe.cells[0].textContent = "0";
    body.insertBefore(probe, bottom);
    rowHeight = probe.getBoundingClientRect().height || 24;
  }
  const first = Math.max(0, Math.floor(wrap.scrollTop / rowHeight) - kRowsAround);
  const count = Math.min(treeRows.length - first, Math.ceil(wrap.clientHeight / rowHeight) + 2 * kRowsAround);
  top.style.height = `${first * rowHeight}px`;
  bottom.style.height = `${Math.max(0, treeRows.length - first - count) * rowHeight}px`;
  let previous = top;
  for (let i = 0; i < count; ++i) {
    const p = treeRows[first + i];
    const row = poolRow(i);
    if (row.dataset.pid !== String(p.pid)) row.dataset.pid = p.pid;
    const workload = labels.has(p.pid) ? "workload" : "";
    if (row.className !== workload) row.className = workload;
    rowCells(p).forEach(([text, kind], c) => {
      const cell = row.cells[c];
      if (cell.textContent !== text) cell.textContent = text;
      if (cell.className !== kind) cell.className = kind;
    });
    if (previous.nextSibling !== row) body.insertBefore(row, previous.nextSibling);
    previous = row;
  }
  for (let i = count; i < rowPool.length; ++i) rowPool[i].remove();
}

function queueTreeRender() {
  if (renderQueued) return;
  renderQueued = true;
  requestAnimationFrame(renderTree);
}

function showSnapshot(snapshot) {
  $("sequence").textContent = snapshot.sequence;
  $("process-count").textContent = snapshot.processes.length;
  $("tree-cpu").textContent = `${snapshot.cpu.toFixed(1)} %`;
  $("tree-memory").textContent = megabytes(snapshot.resident);
  treeRows = treeOrder(snapshot.processes);
  queueTreeRender();
}

function showPressure(level) {
  const words = { 1: "normal", 2: "warning", 4: "critical" };
  $("pressure").textContent = level === null ? "not available" : `${level}${words[level] ? ` (${words[level]})` : ""}`;
}

// ---- Tunnel: the terminal ------------------------------------------------
// One shell, shared by every page of the console: a page that comes later
// attaches to it. `shown` is the shell this page shows and how much of its
// output (in UTF-16 units, as the server counts) is on the screen.

const terminal = new Terminal({ fontSize: 13, cursorBlink: true, convertEol: false });
const fit = new FitAddon.FitAddon();
terminal.loadAddon(fit);
let shown = null;
let early = []; // live output that came before the page attached
// Output written again for this page (the shell's recent output when it
// attaches) may hold a program's queries to the terminal (cursor position,
// device attributes, colours): the terminal answers them as if typed, and
// those answers were given, or not, when the output was new. Nothing the
// terminal says while such output is written goes to the shell.
let replaying = 0;
function replay(text) {
  replaying++;
  terminal.write(text, () => replaying--);
}
let typing = Promise.resolve();
// Input goes in pieces well under the server's 1 MiB a request (UTF-8 takes at most 3 bytes a unit).
const kInputPiece = 64 * 1024;

function setShellState(open, text) {
  $("terminal-state").textContent = text;
  $("terminal-state").className = `badge ${open ? "ok" : ""}`;
  $("terminal-open").disabled = open;
  $("terminal-close").disabled = !open;
}

function showTerminal(view) {
  terminal.reset();
  shown = { id: view.id, end: view.end };
  replay(view.text);
  // Live output of this shell that came while this page attached has been
  // shown, and answered, on the pages that were there.
  const came = early.splice(0);
  early = null;
  for (const output of came) {
    if (output.id !== shown.id) {
      showOutput(output);
    } else if (output.end > shown.end) {
      replay(output.text.slice(output.text.length - (output.end - shown.end)));
      shown.end = output.end;
    }
  }
}

// A shell another page opened: a clean screen from its first output on.
function followShell(id, end) {
  terminal.reset();
  shown = { id, end };
  setShellState(true, "open");
}

function showOutput({ id, end, text }) {
  if (early) return void early.push({ id, end, text });
  if (shown && id < shown.id) return; // a shell this page has moved on from
  if (!shown || id > shown.id) followShell(id, end - text.length);
  if (end <= shown.end) return;
  terminal.write(text.slice(text.length - (end - shown.end)));
  shown.end = end;
}

// The terminal fills its panel, but never with fewer than 40 columns (lines
// would wrap where the shell does not expect them): a narrow panel scrolls.
function fitTerminal() {
  fit.fit();
  if (terminal.cols < 40) terminal.resize(40, terminal.rows);
}

async function openShell() {
  fitTerminal();
  setShellState(false, "opening");
  early = [];
  try {
    showTerminal(await api("/api/terminal/open", { method: "POST", body: JSON.stringify({ cols: terminal.cols, rows: terminal.rows }) }));
    setShellState(true, "open");
    terminal.focus();
  } catch (error) {
    early = null;
    setShellState(false, `failed: ${error.message}`);
  }
}

async function attachShell() {
  fitTerminal();
  const view = await api("/api/terminal/attach", { method: "POST", body: "{}" });
  if (!view.open) return openShell();
  showTerminal(view);
  setShellState(true, "open");
}

function pieces(text) {
  const out = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(text.length, at + kInputPiece);
    // A surrogate pair stays in one piece.
    if (end < text.length && /[\uDC00-\uDFFF]/.test(text[end])) end--;
    out.push(text.slice(at, end));
    at = end;
  }
  return out;
}

terminal.onData((data) => {
  if ($("terminal-state").textContent !== "open" || replaying > 0) return;
  for (const piece of pieces(data)) {
    typing = typing.then(() => api("/api/terminal/input", { method: "POST", body: piece, type: "text/plain" })).catch(() => {});
  }
});
let resizeTimer;
terminal.onResize(({ cols, rows }) => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => {
    if ($("terminal-state").textContent === "open") api("/api/terminal/resize", { method: "POST", body: JSON.stringify({ cols, rows }) }).catch(() => {});
  }, 100);
});
window.addEventListener("resize", fitTerminal);

// The terminal takes Tab and Shift-Tab for itself: Escape then Tab (or
// Shift-Tab) leaves it for the next (or the one before) of the page's
// controls, as accessible terminal widgets do. The Escape still reaches the
// shell; the Tab does not.
let escaped = false;
function focusBeside(element, step) {
  const stops = [...document.querySelectorAll("button, select, input, textarea, [tabindex]")].filter(
    (e) => e === element || (!e.disabled && e.tabIndex >= 0 && e.offsetParent !== null && !e.closest(".xterm")),
  );
  stops[stops.indexOf(element) + step]?.focus();
}
terminal.attachCustomKeyEventHandler((event) => {
  if (event.type !== "keydown") return true;
  if (event.key === "Tab" && escaped) {
    escaped = false;
    event.preventDefault();
    focusBeside(terminal.textarea, event.shiftKey ? -1 : 1);
    return false;
  }
  // A modifier pressed on its way to Shift-Tab leaves the Escape standing.
  if (!["Shift", "Control", "Alt", "Meta"].includes(event.key)) escaped = event.key === "Escape";
  return true;
});
$("terminal-open").addEventListener("click", openShell);
// The server's terminal-closed event says how a shell ended; the answer to
// the close request only stands in for it when that event comes late.
const shellEnds = { closed: "closed", ended: "closed (the shell exited)", replaced: "closed (replaced)", "tunnel-ended": "closed (the tunnel ended)", overflow: "closed (its output was not read)" };
$("terminal-close").addEventListener("click", async () => {
  setShellState(false, "closing");
  await api("/api/terminal/close", { method: "POST", body: "{}" }).catch(() => {});
  if ($("terminal-state").textContent === "closing") setShellState(false, "closed");
});

// ---- Speech --------------------------------------------------------------
// A chosen file is transcribed in place of the menu's recording until it is
// cleared or a recording is chosen again.

let mostUpload = Infinity;
const chosenFile = () => $("upload").files[0];
$("upload").addEventListener("change", () => {
  $("upload-clear").disabled = !chosenFile();
});
function clearFile() {
  $("upload").value = "";
  $("upload-clear").disabled = true;
}
$("upload-clear").addEventListener("click", clearFile);
$("recording").addEventListener("change", clearFile);

$("speech-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const locale = $("locale").value;
  const file = chosenFile();
  const what = file ? file.name : $("recording").value;
  showTranscript("", "");
  if (file && file.size > mostUpload) {
    $("speech-state").textContent = `${what}: the file is larger than ${mostUpload / 1048576} MiB, the most the console takes`;
    return;
  }
  $("speech-state").textContent = `Transcribing ${what} (${locale})…`;
  $("transcribe").disabled = true;
  try {
    const query = new URLSearchParams({ locale, ...(file ? { name: file.name } : { recording: $("recording").value }) });
    const result = await api(`/api/speech/transcribe?${query}`, { method: "POST", body: file ?? "", type: "application/octet-stream" });
    showTranscript(result.text || "(no speech)", "");
    $("speech-state").textContent = `${what}: ${(result.ms / 1000).toFixed(2)} s`;
  } catch (error) {
    $("speech-state").textContent = `${what}: ${error.message}`;
  } finally {
    $("transcribe").disabled = false;
  }
});

function showTranscript(settled, volatile) {
  $("settled").textContent = settled;
  $("volatile").textContent = volatile;
}

// ---- Dictation -----------------------------------------------------------
// The microphone's audio, made 16-bit samples by an AudioWorklet, goes to
// the console over a WebSocket as it is captured; the words come back
// volatile (shown greyed) and then final, and the whole text once the audio
// has ended.

let dictation;

function dictating(on) {
  $("dictate").setAttribute("aria-pressed", String(on));
  $("dictate").textContent = on ? "■ Stop" : "🎤 Dictate";
  $("transcribe").disabled = on;
}

// Why the microphone could not be had, in the person's terms.
function microphoneProblem(error) {
  if (!navigator.mediaDevices?.getUserMedia) return "this page cannot use a microphone here (it needs a secure address)";
  if (error.name === "NotAllowedError") return "the microphone was not allowed; allow it for this page and try again";
  if (error.name === "NotFoundError" || error.name === "OverconstrainedError") return "no microphone was found";
  if (error.name === "NotReadableError") return "the microphone is in use or could not be read";
  return error.message || String(error);
}

async function startDictation() {
  const locale = $("locale").value;
  showTranscript("", "");
  let stream;
  try {
    if (!navigator.mediaDevices?.getUserMedia) throw new Error();
    // The voice as it is, without the level set for a call or its noise
    // taken out: the recogniser hears better what was not changed for ears.
    stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, autoGainControl: false, noiseSuppression: false } });
  } catch (error) {
    $("speech-state").textContent = `Dictation: ${microphoneProblem(error)}`;
    return;
  }
  const context = new AudioContext();
  // A context made after the microphone was granted may start suspended.
  await context.resume();
  await context.audioWorklet.addModule("/static/capture-worklet.js");
  // (Its output, silence, goes to the speakers: Chromium runs a node only
  // while the destination pulls it.)
  const capture = new AudioWorkletNode(context, "pcm-capture", { numberOfInputs: 1, numberOfOutputs: 1, channelCount: 1 });
  context.createMediaStreamSource(stream).connect(capture).connect(context.destination);
  const query = new URLSearchParams({ locale, rate: String(context.sampleRate) });
  const socket = new WebSocket(`ws://${location.host}/api/speech/listen?${query}`);
  socket.binaryType = "arraybuffer";
  const waiting = [];  // audio captured before the socket opened
  capture.port.onmessage = ({ data }) => (socket.readyState === WebSocket.OPEN ? socket.send(data) : waiting.push(data));
  socket.onopen = () => waiting.splice(0).forEach((piece) => socket.send(piece));
  const started = performance.now();
  let settled = "";
  let done = false;
  socket.onmessage = ({ data }) => {
    const result = JSON.parse(data);
    if (result.type === "partial") showTranscript(settled, result.text);
    else if (result.type === "final") showTranscript((settled = settled ? `${settled} ${result.text}` : result.text), "");
    else if (result.type === "done") {
      done = true;
      showTranscript(result.text || "(no speech)", "");
      $("speech-state").textContent = `Dictation (${locale}): ${((performance.now() - started) / 1000).toFixed(1)} s`;
    } else if (result.type === "error") {
      done = true;
      $("speech-state").textContent = `Dictation: ${result.message}`;
    }
  };
  const release = () => {
    stream.getTracks().forEach((track) => track.stop());
    context.close().catch(() => {});
  };
  socket.onclose = () => {
    release();
    if (!done) $("speech-state").textContent = "Dictation: the console ended it";
    if (dictation?.socket === socket) dictation = undefined;
    dictating(false);
    $("dictate").disabled = false;
  };
  dictation = {
    socket,
    stop: () => {
      release();
      $("dictate").disabled = true;
      const end = () => {
        waiting.splice(0).forEach((piece) => socket.send(piece));
        socket.send("end");
      };
      if (socket.readyState === WebSocket.OPEN) end();
      else socket.onopen = end;
      $("speech-state").textContent = `Dictation (${locale}): the last words…`;
    },
  };
  dictating(true);
  $("speech-state").textContent = `Dictating (${locale})… press Stop when you are done`;
}

$("dictate").addEventListener("click", () => (dictation ? dictation.stop() : startDictation()));

// ---- Start ---------------------------------------------------------------

// The connection's state, as the live events stream has it.
function showConnection(events) {
  const [text, kind] =
    events.readyState === EventSource.OPEN ? ["live", "ok"] : events.readyState === EventSource.CONNECTING ? ["reconnecting", "bad"] : ["gone: reload the page", "bad"];
  $("connection").textContent = text;
  $("connection").className = `badge ${kind}`;
}

async function start() {
  const events = new EventSource("/events");
  events.onopen = () => showConnection(events);
  events.onerror = () => showConnection(events);
  events.addEventListener("terminal", (e) => showOutput(JSON.parse(e.data)));
  const state = await api("/api/state");
  for (const w of state.workloads) labels.set(w.pid, w.label);
  labels.set(state.programs.monitor, "monitor");
  labels.set(state.programs.hub, "tunnel (hub)");
  labels.set(state.programs.peer, "tunnel (local peer)");
  chartSpanMs = state.chart.spanMs;
  mostUpload = state.mostUpload;
  makeChart();
  for (const p of state.chart.points) addPoint(p.at, p.cpu, p.resident);
  if (state.latest) showSnapshot(state.latest);
  $("tree-wrap").addEventListener("scroll", queueTreeRender, { passive: true });
  showPressure(state.pressure);
  for (const r of state.recordings) $("recording").append(new Option(`${r.name}: ${r.description}`, r.name));
  for (const l of state.locales) $("locale").append(new Option(l, l, l === "en-US", l === "en-US"));

  events.addEventListener("snapshot", (e) => {
    const snapshot = JSON.parse(e.data);
    showSnapshot(snapshot);
    addPoint(snapshot.at, snapshot.cpu, snapshot.resident);
  });
  events.addEventListener("pressure", (e) => showPressure(JSON.parse(e.data).level));
  events.addEventListener("terminal-opened", (e) => {
    const { id } = JSON.parse(e.data);
    if (!early && (!shown || id > shown.id)) followShell(id, 0);
  });
  events.addEventListener("terminal-closed", (e) => {
    const { id, reason } = JSON.parse(e.data);
    if (shown && id === shown.id) setShellState(false, shellEnds[reason] ?? `closed (${reason})`);
  });

  terminal.open($("terminal"));
  terminal.textarea.setAttribute("aria-label", "Terminal: a shell on the local peer");
  terminal.textarea.setAttribute("aria-describedby", "terminal-help");
  // Attached once the live events flow, so that no output falls between the two.
  if (events.readyState !== EventSource.OPEN) await new Promise((resolve) => events.addEventListener("open", resolve, { once: true }));
  showConnection(events);
  await attachShell();
}

start().catch((error) => {
  $("connection").textContent = `error: ${error.message}`;
  $("connection").className = "badge bad";
});
