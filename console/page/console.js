// The console page: the monitor's tree and chart, a terminal through the
// tunnel's hub, and transcriptions. Everything comes from the console's own
// server, which drives the three programs.
"use strict";

const token = new URLSearchParams(location.search).get("token") ?? "";
const $ = (id) => document.getElementById(id);

async function api(path, { method = "GET", body, type = "application/json" } = {}) {
  const response = await fetch(path, { method, body, headers: { "x-console-token": token, "content-type": type } });
  const value = await response.json();
  if (!response.ok) throw new Error(value.error ?? response.statusText);
  return value;
}

const megabytes = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;

// ---- Monitor: table, facts and chart -------------------------------------

const labels = new Map();
const kPointsKept = 900;
const points = [[], [], []]; // seconds, CPU %, memory MB
let chart;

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
        { label: "tree memory MB", scale: "mem", stroke: "#2f6fde", width: 2 },
      ],
      axes: [{ space: 90, incrs: [1, 2, 5, 10, 15, 30, 60, 120, 300, 600], values: (_, ticks) => ticks.map(clockTime) }, { scale: "cpu", label: "CPU %" }, { scale: "mem", side: 1, label: "MB", grid: { show: false } }],
    },
    points,
    element,
  );
  window.addEventListener("resize", () => chart.setSize({ width: element.clientWidth, height: 220 }));
}

function addPoint(at, cpu, resident) {
  if (points[0].length && at / 1000 <= points[0][points[0].length - 1]) return;
  points[0].push(at / 1000);
  points[1].push(cpu);
  points[2].push(resident / 1048576);
  for (const series of points) if (series.length > kPointsKept) series.shift();
  chart.setData(points);
  $("chart").dataset.points = String(points[0].length);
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

function showSnapshot(snapshot) {
  $("sequence").textContent = snapshot.sequence;
  $("process-count").textContent = snapshot.processes.length;
  $("tree-cpu").textContent = `${snapshot.cpu.toFixed(1)} %`;
  $("tree-memory").textContent = megabytes(snapshot.resident);
  const body = $("tree").tBodies[0];
  const rows = treeOrder(snapshot.processes).map((p) => {
    const row = document.createElement("tr");
    row.dataset.pid = p.pid;
    if (labels.has(p.pid)) row.className = "workload";
    const cells = [
      [p.pid, "num"],
      ["\u00a0\u00a0".repeat(p.depth) + p.name, ""],
      [p.label, "label"],
      [p.command, ""],
      [p.status, ""],
      [p.cpu === null ? "–" : p.cpu.toFixed(1), "num"],
      [megabytes(p.resident), "num"],
    ];
    for (const [text, kind] of cells) {
      const cell = document.createElement("td");
      cell.textContent = text;
      if (kind) cell.className = kind;
      row.append(cell);
    }
    return row;
  });
  body.replaceChildren(...rows);
}

function showPressure(level) {
  const words = { 1: "normal", 2: "warning", 4: "critical" };
  $("pressure").textContent = level === null ? "not available" : `${level}${words[level] ? ` (${words[level]})` : ""}`;
}

// ---- Tunnel: the terminal ------------------------------------------------

const terminal = new Terminal({ fontSize: 13, cursorBlink: true, convertEol: false });
const fit = new FitAddon.FitAddon();
terminal.loadAddon(fit);
let shellOpen = false;
let typing = Promise.resolve();

function setShellState(open, text) {
  shellOpen = open;
  $("terminal-state").textContent = text;
  $("terminal-state").className = `badge ${open ? "ok" : ""}`;
  $("terminal-open").disabled = open;
  $("terminal-close").disabled = !open;
}

async function openShell() {
  fit.fit();
  setShellState(false, "opening");
  try {
    await api("/api/terminal/open", { method: "POST", body: JSON.stringify({ cols: terminal.cols, rows: terminal.rows }) });
    setShellState(true, "open");
    terminal.focus();
  } catch (error) {
    setShellState(false, `failed: ${error.message}`);
  }
}

terminal.onData((data) => {
  if (!shellOpen) return;
  typing = typing.then(() => api("/api/terminal/input", { method: "POST", body: data, type: "text/plain" })).catch(() => {});
});
let resizeTimer;
terminal.onResize(({ cols, rows }) => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => {
    if (shellOpen) api("/api/terminal/resize", { method: "POST", body: JSON.stringify({ cols, rows }) }).catch(() => {});
  }, 100);
});
window.addEventListener("resize", () => fit.fit());
$("terminal-open").addEventListener("click", openShell);
// The server's terminal-closed event says how a shell ended; the answer to
// the close request only stands in for it when that event comes late.
const shellEnds = { closed: "closed", ended: "closed (the shell exited)", replaced: "closed (replaced)", "tunnel-ended": "closed (the tunnel ended)" };
$("terminal-close").addEventListener("click", async () => {
  setShellState(false, "closing");
  await api("/api/terminal/close", { method: "POST", body: "{}" }).catch(() => {});
  if ($("terminal-state").textContent === "closing") setShellState(false, "closed");
});

// ---- Speech --------------------------------------------------------------

$("speech-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const locale = $("locale").value;
  const file = $("upload").files[0];
  const what = file ? file.name : $("recording").value;
  $("speech-state").textContent = `Transcribing ${what} (${locale})…`;
  $("transcript").textContent = "";
  $("transcribe").disabled = true;
  try {
    const query = new URLSearchParams({ locale, ...(file ? {} : { recording: $("recording").value }) });
    const result = await api(`/api/speech/transcribe?${query}`, { method: "POST", body: file ?? "", type: "application/octet-stream" });
    $("transcript").textContent = result.text || "(no speech)";
    $("speech-state").textContent = `${what}: ${(result.ms / 1000).toFixed(2)} s`;
  } catch (error) {
    $("speech-state").textContent = `${what}: ${error.message}`;
  } finally {
    $("transcribe").disabled = false;
  }
});

// ---- Start ---------------------------------------------------------------

async function start() {
  const state = await api("/api/state");
  for (const w of state.workloads) labels.set(w.pid, w.label);
  labels.set(state.programs.monitor, "monitor");
  labels.set(state.programs.hub, "tunnel (hub)");
  labels.set(state.programs.peer, "tunnel (local peer)");
  makeChart();
  for (const p of state.history) addPoint(p.at, p.cpu, p.resident);
  if (state.latest) showSnapshot(state.latest);
  showPressure(state.pressure);
  for (const r of state.recordings) $("recording").append(new Option(`${r.name}: ${r.description}`, r.name));
  for (const l of state.locales) $("locale").append(new Option(l, l, l === "en-US", l === "en-US"));

  const events = new EventSource(`/events?token=${encodeURIComponent(token)}`);
  events.onopen = () => {
    $("connection").textContent = "live";
    $("connection").className = "badge ok";
  };
  events.onerror = () => {
    $("connection").textContent = "reconnecting";
    $("connection").className = "badge bad";
  };
  events.addEventListener("snapshot", (e) => {
    const snapshot = JSON.parse(e.data);
    showSnapshot(snapshot);
    addPoint(snapshot.at, snapshot.cpu, snapshot.resident);
  });
  events.addEventListener("pressure", (e) => showPressure(JSON.parse(e.data).level));
  events.addEventListener("terminal", (e) => terminal.write(JSON.parse(e.data).text));
  events.addEventListener("terminal-closed", (e) => {
    const { reason } = JSON.parse(e.data);
    setShellState(false, shellEnds[reason] ?? `closed (${reason})`);
  });

  terminal.open($("terminal"));
  await openShell();
}

start().catch((error) => {
  $("connection").textContent = `error: ${error.message}`;
  $("connection").className = "badge bad";
});
