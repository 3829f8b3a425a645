import json
import os
import signal
import subprocess
import sys
import time

import pytest

from line_process import LineProcess
from monitor_driver import Monitor
from release_version import VERSION

NOT_CONFIGURED = {
    "setExternalProcesses": ("configure must be sent before external processes", {"processes": []}),
    "setSampleInterval": ("configure must be sent before changing the sample interval", {"sampleIntervalMs": 1000}),
    "sampleNow": ("configure must be sent before sampling", {"requestId": "s"}),
    "readHistory": ("configure must be sent before reading history", {"requestId": "h", "windowMs": 1000}),
}


@pytest.fixture
def monitor(monitor_bin):
    m = Monitor(monitor_bin)
    yield m
    m.stop()


@pytest.fixture
def tree():
    """A small process tree: a shell with two sleeping children."""
    proc = subprocess.Popen(["/bin/sh", "-c", "sleep 60 & sleep 60 & wait"], start_new_session=True)
    deadline = time.time() + 5
    while time.time() < deadline and len(children(proc.pid)) < 2:
        time.sleep(0.02)
    yield proc
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:  # gone, or reaped between the open and the read (ESRCH)
        return []


def error_event(code, message, recoverable):
    return {"version": 3, "type": "error", "code": code, "message": message, "recoverable": recoverable}


def configure(m, root, interval=0, external=None):
    command = {"type": "configure", "rootPid": root, "sampleIntervalMs": interval}
    if external is not None:
        command["externalProcesses"] = external
    m.send(**command)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs a mount namespace of its own")
def test_without_proc_the_monitor_says_so_after_hello(monitor_bin, tmp_path):
    # A chroot or container with nothing mounted on /proc: every snapshot
    # would be empty, so the host is told why at once, and the monitor
    # carries on.
    m = LineProcess(["unshare", "--mount", "sh", "-c", 'mount -t tmpfs tmpfs /proc && exec "$0"', monitor_bin])
    try:
        assert m.event()["type"] == "hello"
        assert m.event() == {"version": 3, "type": "error", "code": "process-table-unavailable",
                             "message": "/proc is not mounted: no process can be read", "recoverable": True}
        m.send_raw(b'{"version":3,"type":"memoryPressure","requestId":"p"}\n')
        assert m.event()["type"] == "memoryPressure"
    finally:
        m.stop()


def test_hello_first_then_exit_at_end_of_input(monitor):
    raw = monitor.raw_line()
    hello = json.loads(raw)
    assert list(hello) == ["version", "type", "sidecarVersion", "sidecarPid", "platform", "arch", "capabilities"]
    assert hello["type"] == "hello" and hello["version"] == 3 and hello["sidecarVersion"] == VERSION
    assert hello["sidecarPid"] == monitor.proc.pid
    assert hello["platform"] == "linux" and hello["arch"] in ("x86_64", "aarch64")
    assert list(hello["capabilities"].values()) == [True] * 8
    monitor.close_input()
    assert monitor.wait() == 0
    assert monitor.raw_line() is None


def test_version_mismatch_is_refused_even_for_shutdown(monitor):
    monitor.event()
    monitor.send(type="shutdown", version=2)
    assert monitor.event() == error_event("protocol-mismatch", "unsupported protocol version 2; expected 3", False)
    monitor.send(type="memoryPressure", requestId="still-running")
    assert monitor.event() == {"version": 3, "type": "memoryPressure", "requestId": "still-running", "level": None}
    monitor.send(type="shutdown")
    assert monitor.wait() == 0
    assert monitor.raw_line() is None


def test_commands_that_need_a_configuration(monitor):
    monitor.event()
    for kind, (message, fields) in NOT_CONFIGURED.items():
        monitor.send(type=kind, **fields)
        assert monitor.event() == error_event("not-configured", message, True)
    monitor.send(type="setStreaming", enabled=True)
    monitor.send(type="processTable", requestId="p")
    assert monitor.event()["type"] == "processTable"
    monitor.no_event(0.5)  # streaming alone samples nothing


def test_invalid_lines_blank_lines_and_invalid_utf8(monitor):
    monitor.event()
    monitor.send_raw(b"   \t\r\n\xe3\x80\x80\n")
    monitor.send_raw(b'{"type":"sampleNow","version":3,"requestId":7}\n')
    assert monitor.event() == error_event("invalid-command", "invalid command: invalid type: integer `7`, expected a string", True)
    monitor.send_raw(b'{"version":3}\r\n')
    assert monitor.event() == error_event("invalid-command", "invalid command: missing field `type` at line 1 column 13", True)
    monitor.send_raw(b'{"type":"x\xff"}\n{"type":"memoryPressure","version":3,"requestId":"m"}\n')
    assert monitor.event() == error_event(
        "invalid-command", "failed reading command stream: stream did not contain valid UTF-8", True
    )
    assert monitor.wait() == 0  # no further command is read
    assert monitor.raw_line() is None


def test_streaming_history_and_sample_now(monitor, tree):
    monitor.event()
    monitor.send(type="setStreaming", enabled=True)
    configure(monitor, tree.pid, interval=300)
    first = monitor.event()
    assert first["type"] == "snapshot" and "requestId" not in first
    pids = [p["pid"] for p in first["processes"]]
    assert pids == sorted([tree.pid] + children(tree.pid))
    assert first["retainedProcessCount"] == 3 and first["inaccessibleProcessCount"] == 0
    assert first["scannedProcessCount"] >= 3
    second = monitor.event()
    assert second["sequence"] == first["sequence"] + 1
    assert second["sampledAtUnixMs"] - first["sampledAtUnixMs"] >= 250

    monitor.send(type="sampleNow", requestId="now-1")
    answer = monitor.event()
    while "requestId" not in answer:  # a periodic sample may come first
        answer = monitor.event()
    assert answer["requestId"] == "now-1"
    keys = list(answer)
    assert keys.index("requestId") == keys.index("inaccessibleProcessCount") + 1
    assert monitor.event()["type"] == "snapshot"  # the periodic schedule goes on

    monitor.send(type="setStreaming", enabled=False)
    monitor.drain(quiet=0.5)  # what was written before the switch took effect
    monitor.no_event(1.0)
    monitor.send(type="readHistory", requestId="h", windowMs=60000)
    chunk = monitor.event()
    assert chunk["type"] == "historyChunk" and chunk["requestId"] == "h" and chunk["done"] is True
    sequences = [s["sequence"] for s in chunk["snapshots"]]
    assert sequences == sorted(sequences) and len(sequences) >= 6  # history filled while silent
    assert all("requestId" not in s for s in chunk["snapshots"])


def test_interval_normalisation_and_stopping(monitor, tree):
    monitor.event()
    monitor.send(type="setStreaming", enabled=True)
    configure(monitor, tree.pid, interval=1)  # 250 ms
    stamps = [monitor.event()["sampledAtUnixMs"] for _ in range(5)]
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    assert min(gaps) >= 240 and sum(gaps) / len(gaps) < 1000
    monitor.send(type="setSampleInterval", sampleIntervalMs=0)
    monitor.drain(quiet=0.6)
    monitor.no_event(1.0)
    monitor.send(type="setSampleInterval", sampleIntervalMs=100000)  # 60 s: nothing soon
    monitor.no_event(1.0)


def test_external_processes_and_duplicate_pids(monitor, tree):
    external = subprocess.Popen(["sleep", "60"])
    try:
        monitor.event()
        configure(monitor, 4000000, external=[{"pid": external.pid, "startTimeMs": 1}, [external.pid]])
        monitor.send(type="sampleNow", requestId="a")
        snapshot = monitor.event()
        # The later entry for the pid (no start time) wins.
        assert [p["pid"] for p in snapshot["processes"]] == [external.pid]
        start = snapshot["externalProcesses"][0]["startTimeMs"]
        assert snapshot["externalProcesses"] == [{"pid": external.pid, "startTimeMs": start}]
        assert start % 1000 == 0 and snapshot["processes"][0]["name"] == "sleep"

        monitor.send(type="setExternalProcesses", processes=[{"pid": external.pid, "startTimeMs": start + 1000}])
        monitor.send(type="sampleNow", requestId="b")
        snapshot = monitor.event()
        assert snapshot["externalProcesses"] == [] and snapshot["processes"] == []
        assert snapshot["retainedProcessCount"] == 0 and snapshot["inaccessibleProcessCount"] == 0
    finally:
        external.kill()
        external.wait()


def test_more_commands_than_the_queue_holds_during_a_sample(monitor, tree):
    monitor.event()
    configure(monitor, tree.pid)
    lines = [json.dumps({"type": "sampleNow", "version": 3, "requestId": "s"})]
    lines += [json.dumps({"type": "memoryPressure", "version": 3, "requestId": str(i)}) for i in range(150)]
    monitor.send_raw(("\n".join(lines) + "\n").encode())
    assert monitor.event()["requestId"] == "s"
    assert [monitor.event()["requestId"] for _ in range(150)] == [str(i) for i in range(150)]


def test_process_tables(monitor):
    monitor.event()
    monitor.send(type="processTable", requestId="basic")
    table = monitor.event()
    assert list(table) == ["version", "type", "requestId", "processes"]
    rows = table["processes"]
    assert [r["pid"] for r in rows] == sorted(r["pid"] for r in rows)
    own = next(r for r in rows if r["pid"] == monitor.proc.pid)
    assert own == {"pid": monitor.proc.pid, "ppid": os.getpid(), "name": "qm_resource_monitor"}

    monitor.send(type="processTable", requestId="ids", identities=True)
    rows = monitor.event()["processes"]
    own = next(r for r in rows if r["pid"] == monitor.proc.pid)
    assert list(own) == ["pid", "ppid", "pgid", "startTimeMicros", "name"]
    assert own["ppid"] == os.getpid() and own["pgid"] == os.getpgid(monitor.proc.pid)
    assert own["name"] == "qm_resource_mon"
    assert abs(own["startTimeMicros"] / 1e6 - time.time()) < 60


def test_closed_output_ends_with_status_1(monitor_bin):
    proc = subprocess.Popen([monitor_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert json.loads(proc.stdout.readline())["type"] == "hello"
        proc.stdout.close()  # the host stops reading
        proc.stdin.write(b'{"type":"memoryPressure","version":3,"requestId":"m"}\n')
        proc.stdin.flush()
        assert proc.wait(timeout=10) == 1
        assert proc.stderr.read().startswith(b"Error: ")
    finally:
        proc.kill()
        proc.wait()


def test_exports_the_identity_listing(monitor_bin):
    symbols = subprocess.run(["nm", "-D", "--defined-only", monitor_bin], capture_output=True, text=True, check=True)
    assert any(line.split()[-1] == "qm_process_identities" for line in symbols.stdout.splitlines())


@pytest.fixture
def busy():
    """A process that keeps one core busy."""
    proc = subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"], start_new_session=True)
    yield proc
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


class CpuShare:
    """The share of a core a process really had since the last mark, from its
    own tick counters; on a loaded machine a busy loop gets less than 100 %."""

    def __init__(self, pid):
        self.pid = pid
        self.mark()

    def _now(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return time.monotonic(), (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def mark(self):
        self.at, self.cpu = self._now()

    def since_mark(self):
        at, cpu = self._now()
        share = 100 * (cpu - self.cpu) / (at - self.at)
        self.at, self.cpu = at, cpu
        return share


def test_cpu_percent_right_after_a_configure(monitor, busy):
    # Each sample's CPU figure is over the time since the previous refresh,
    # also when a configure refreshed shortly before it.
    monitor.event()
    monitor.send(type="setStreaming", enabled=True)
    configure(monitor, busy.pid, interval=1000)
    monitor.event()  # the first sample after the priming refresh
    share = CpuShare(busy.pid)
    for offset in (0.05, 0.1, 0.15, 0.0):
        monitor.event()
        time.sleep(offset)
        configure(monitor, busy.pid, interval=1000)
        share.mark()
        for _ in range(2):
            percent = monitor.event()["processes"][0]["cpuPercent"]
            real = share.since_mark()
            assert real > 20 and abs(percent - real) <= 15, (offset, percent, real)


def test_closed_standard_streams(monitor_bin):
    # A closed input is the end of the input, with no notice.
    result = subprocess.run([monitor_bin], stdin=subprocess.DEVNULL, capture_output=True, timeout=20,
                            preexec_fn=lambda: os.close(0))
    assert result.returncode == 0 and result.stderr == b""
    assert [json.loads(line)["type"] for line in result.stdout.splitlines()] == ["hello"]
    # A closed output fails the first write.
    result = subprocess.run([monitor_bin], input=b"", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=20,
                            preexec_fn=lambda: os.close(1))
    assert result.returncode == 1 and result.stderr.startswith(b"Error: ")


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS")) / 1024


def test_memory_of_a_long_line_comes_back(monitor):
    monitor.event()
    before = resident_mb(monitor.proc.pid)
    big_id = "x" * (50 << 20)
    for line in (b" " * (50 << 20), json.dumps({"type": "memoryPressure", "version": 3, "requestId": big_id}).encode()):
        monitor.send_raw(line + b"\n")
        monitor.send(type="memoryPressure", requestId="small")
        answer = monitor.event(timeout=60)
        while answer["requestId"] != "small":
            assert answer["requestId"] == big_id
            answer = monitor.event(timeout=60)
        if not os.environ.get("VELLANE_SANITIZE"):  # a sanitizer holds freed memory in quarantine
            assert resident_mb(monitor.proc.pid) < before + 10


def tree_of(root):
    """(pid, start ticks) of every process below and including `root`, from a
    scan of the whole of /proc."""
    parents, starts = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[6]) & 0x00200000 or fields[0] == "Z":  # kernel threads; zombies may be reaped any time
            continue
        parents[int(entry)] = int(fields[1])
        starts[int(entry)] = int(fields[19])
    members, frontier = {root}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == parent and pid not in members:
                members.add(pid)
                frontier.append(pid)
    return {(pid, starts[pid]) for pid in members if pid in starts}


def test_every_snapshot_of_an_agent_like_tree_holds_every_process(monitor, tmp_path):
    # Thousands of children, threads that fork, churn: every process that a
    # full scan of /proc finds in the tree both before and after a sample is
    # in that sample.
    agent = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "agent_tree.py"), "3000"],
                             stdout=subprocess.PIPE, start_new_session=True)
    try:
        assert agent.stdout.readline() == b"ready\n"
        assert monitor.event()["type"] == "hello"
        configure(monitor, agent.pid, 0)
        time.sleep(0.5)
        checked = 0
        for i in range(12):
            before = tree_of(agent.pid)
            monitor.send(type="sampleNow", requestId=f"s{i}")
            snapshot = monitor.event(timeout=30)
            after = tree_of(agent.pid)
            listed = {p["pid"] for p in snapshot["processes"]}
            stable = {pid for pid, start in before & after}
            missing = stable - listed
            assert not missing, f"sample {i}: {len(missing)} of {len(stable)} missing"
            assert snapshot["retainedProcessCount"] >= 3000
            checked += len(stable)
        assert checked > 12 * 3000
    finally:
        os.killpg(agent.pid, signal.SIGKILL)
        agent.wait()


# Starts a child on each line of its standard input and says its pid.
FORK_ON_LINE = """
import subprocess, sys
for line in sys.stdin:
    print(subprocess.Popen(["sleep", "60"]).pid, flush=True)
"""


def sampled_pids(m, request):
    m.send(type="sampleNow", requestId=request)
    answer = m.event()
    while answer.get("requestId") != request:
        answer = m.event()
    return {p["pid"] for p in answer["processes"]}


@pytest.mark.skipif(os.geteuid() != 0, reason="needs a pid namespace of its own")
def test_a_monitor_in_a_pid_namespace_of_its_own_sees_every_new_child_at_once(monitor_bin):
    # Some sandboxes run their helpers in a pid namespace of their own over
    # the machine's /proc, where nothing the host forks gives out a pid.
    parent = subprocess.Popen([sys.executable, "-c", FORK_ON_LINE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, start_new_session=True)
    m = Monitor(monitor_bin, wrapper=["unshare", "--pid", "--fork"])
    try:
        assert m.event()["type"] == "hello"
        configure(m, parent.pid, 0)
        for round in range(3):
            sampled_pids(m, f"before-{round}")
            parent.stdin.write("\n")
            parent.stdin.flush()
            child = int(parent.stdout.readline())
            assert child in sampled_pids(m, f"after-{round}"), round
    finally:
        m.stop()
        os.killpg(parent.pid, signal.SIGKILL)
        parent.wait()


def test_a_chromium_tree_is_classified_with_its_roles(monitor, tmp_path):
    # Chromium rewrites each child's command line into one string of
    # space-joined arguments; its renderers and GPU process get their roles.
    chromium = subprocess.Popen([os.environ.get("VELLANE_CHROMIUM", "/usr/bin/chromium"), "--headless", "--no-sandbox",
                                 f"--user-data-dir={tmp_path / 'profile'}", "about:blank"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        def roles():
            """{pid: role} of the tree's processes, from their command lines."""
            found, frontier = {}, [chromium.pid]
            while frontier:
                pid = frontier.pop()
                for child in children(pid):
                    frontier.append(child)
                    try:
                        with open(f"/proc/{child}/cmdline", "rb") as f:
                            line = f.read()
                    except OSError:
                        continue
                    for flag, role in ((b"--type=renderer", "renderer"), (b"--type=gpu-process", "gpu")):
                        if flag in line.split(b"\0")[0].split(b" ") or flag in line.split(b"\0"):
                            found[child] = role
            return found

        deadline = time.time() + 30
        while time.time() < deadline and sorted(set(roles().values())) != ["gpu", "renderer"]:
            time.sleep(0.2)
        expected = roles()
        assert "renderer" in expected.values(), expected  # a GPU process too, where this Chromium starts one
        assert monitor.event()["type"] == "hello"
        configure(monitor, chromium.pid)
        monitor.send(type="sampleNow", requestId="chromium")
        snapshot = monitor.event(timeout=30)
        listed = {p["pid"]: p.get("electronRole") for p in snapshot["processes"]}
        assert {pid: listed.get(pid) for pid in expected} == expected
    finally:
        os.killpg(chromium.pid, signal.SIGKILL)
        chromium.wait()
