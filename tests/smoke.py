#!/usr/bin/env python3
"""A short run of the three programs where they will run: each through a
command that starts it there (an emulator, a chroot), or directly.

  the monitor   hello, then a snapshot of a process tree started for it
  the speech    available, prepare en-US, transcribe a real recording, and
                listen to it on standard input
  the tunnel    ready, a login with the stock OpenSSH client, and a shell
                opened through a second tunnel's hub

    python3 tests/smoke.py --bin BIN [--run "qemu-aarch64-static -L /usr/aarch64-linux-gnu"]
                           [--root ROOT] [--only monitor,speech,tunnel]

--root is the folder the started programs see as "/" (a chroot's); BIN is
then a path inside it, and the files the smoke run makes for them go under
ROOT/tmp. Exits non-zero at the first failure, saying what failed.
"""
import argparse
import base64
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from line_process import LineProcess  # noqa: E402
from speech_audio import JFK, JFK_TEXT, normalise, raw  # noqa: E402
from tunnel_driver import TOKEN, ssh_shell  # noqa: E402


class Place:
    """Where the programs run: the command that starts them and the root
    they see."""

    def __init__(self, run, root, bin_dir):
        self.run = shlex.split(run or "")
        self.root = root or "/"
        self.bin_dir = bin_dir
        self.scratch = tempfile.mkdtemp(prefix="vellane-smoke-", dir=os.path.join(self.root, "tmp"))

    def inside(self, host_path):
        """A path under the root as the programs see it."""
        return "/" + os.path.relpath(host_path, self.root)

    def argv(self, program, *args):
        return self.run + [os.path.join(self.bin_dir, program), *args]

    def scratch_dir(self, name):
        path = os.path.join(self.scratch, name)
        os.makedirs(path, exist_ok=True)
        return path


def check(condition, what):
    if not condition:
        raise SystemExit(f"smoke: {what}")


def smoke_monitor(place):
    tree = subprocess.Popen(["sh", "-c", "sleep 120 & sleep 120 & wait"])
    monitor = LineProcess(place.argv("qm_resource_monitor"), env=dict(os.environ))
    try:
        hello = monitor.event(timeout=60)
        check(hello.get("type") == "hello" and hello.get("platform") == "linux", f"monitor hello: {hello}")
        deadline = time.time() + 10
        while len([p for p in os.listdir("/proc") if p.isdigit() and parent_of(p) == tree.pid]) < 2:
            check(time.time() < deadline, "the process tree did not start")
            time.sleep(0.05)
        monitor.send_raw(f'{{"version":3,"type":"configure","rootPid":{tree.pid},"sampleIntervalMs":0}}\n'.encode())
        monitor.send_raw(b'{"version":3,"type":"sampleNow","requestId":"smoke"}\n')
        snapshot = monitor.event(timeout=60)
        check(snapshot.get("type") == "snapshot", f"monitor answered sampleNow with {snapshot}")
        seen = {p["pid"]: p["name"] for p in snapshot["processes"]}
        check(tree.pid in seen and sorted(seen.values()).count("sleep") == 2 and len(seen) == 3,
              f"monitor saw the tree as {seen}")
        monitor.close_input()
        check(monitor.wait(30) == 0, "monitor did not end with status 0 at the end of its input")
    finally:
        monitor.stop()
        tree.kill()
        tree.wait()
    print(f"smoke: monitor: hello ({hello['arch']}), a snapshot of a shell with two sleeps")


def parent_of(pid):
    # Read as bytes: a process may give itself a name that is not UTF-8.
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return int(f.read().rsplit(b")", 1)[1].split()[1])
    except OSError:
        return None


def smoke_speech(place, models):
    env = dict(os.environ, VELLANE_SPEECH_ASSETS=place.inside(place.scratch_dir("assets")))
    if models:
        env["VELLANE_SPEECH_MODEL_SOURCE"] = models
    else:
        env.pop("VELLANE_SPEECH_MODEL_SOURCE", None)
    audio = os.path.join(place.scratch, "jfk.wav")
    shutil.copy(JFK, audio)

    def value(*args):
        result = subprocess.run(place.argv("vellane-apple-speech", *args), capture_output=True, env=env, timeout=1800)
        check(result.returncode == 0, f"speech {' '.join(args)}: status {result.returncode}: {result.stderr!r}")
        return re.fullmatch(rb'\{"value":"(.*)"\}', result.stdout, re.S).group(1).decode()

    check("en-US" in value("available").split(","), "en-US is not available")
    check(value("prepare", "en-US") == "en-US", "prepare en-US")
    started = time.time()
    text = value("transcribe", "en-US", place.inside(audio))
    check(normalise(text) == JFK_TEXT, f"the transcript is {text!r}")
    print(f"smoke: speech: available, prepare en-US, transcribe in {time.time() - started:.0f} s: {text}")
    # The same speech written to listen's standard input.
    listened = subprocess.run(place.argv("vellane-apple-speech", "listen", "en-US"), input=raw(audio), capture_output=True,
                              env=env, timeout=1800)
    check(listened.returncode == 0, f"speech listen: status {listened.returncode}: {listened.stderr!r}")
    done = json.loads(listened.stdout.splitlines()[-1])
    check(done["type"] == "done" and normalise(done["text"]) == JFK_TEXT, f"listen heard {done!r}")
    print("smoke: speech: listen gives the same words")


def start_tunnel(place, name, mode):
    env = dict(os.environ, VELLANE_SSH_TOKEN=TOKEN, SHELL="/bin/sh")
    state = place.inside(place.scratch_dir(name))
    tunnel = LineProcess(place.argv("vellane-tunnel", mode, "--state-dir", state, "--listen-local", "127.0.0.1:0"), env=env)
    ready = tunnel.event(timeout=120)
    check(ready.get("event") == "ready", f"{name} tunnel: {ready}")
    return tunnel, ready


def smoke_tunnel(place):
    peer, peer_ready = start_tunnel(place, "peer", "mirror")
    hub = None
    try:
        port = int(peer_ready["listenAddr"].rsplit(":", 1)[1])
        status, output = ssh_shell(port, "echo smoke-$((6*7))\nexit\n", timeout=120)
        check(status == 0 and "smoke-42" in output, f"OpenSSH login: status {status}: {output!r}")
        hub, _ = start_tunnel(place, "hub", "serve")

        def send(**command):
            hub.send_raw((json.dumps(command) + "\n").encode())

        key = {"build": "smoke", "machine": "peer"}
        send(cmd="shell-open", peerAddr=peer_ready["listenAddr"], peerHostKey=peer_ready["sshHostKey"], **key)
        opened = hub.event(timeout=120)
        check(opened == {"event": "shell-opened", **key}, f"shell-open: {opened}")
        send(cmd="shell-input", data=base64.b64encode(b"echo hub-$((6*7)); exit\n").decode(), **key)
        seen = b""
        while True:
            event = hub.event(timeout=120)
            if event["event"] == "shell-closed":
                break
            check(event["event"] == "shell-output", f"hub shell: {event}")
            seen += base64.b64decode(event["data"])
        check(b"hub-42" in seen, f"the hub shell said {seen!r}")
    finally:
        for tunnel in (hub, peer):
            if tunnel:
                tunnel.stop()
    print("smoke: tunnel: ready, an OpenSSH login, a shell through a second tunnel's hub")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the programs' folder, as they see it")
    parser.add_argument("--run", default="", help="the command that starts a program where it runs")
    parser.add_argument("--root", default="", help="the folder the programs see as /")
    parser.add_argument("--models", default="", help="the speech models' folder, as the programs see it")
    parser.add_argument("--only", default="monitor,speech,tunnel")
    args = parser.parse_args()
    place = Place(args.run, args.root, args.bin)
    try:
        for part in args.only.split(","):
            {"monitor": lambda: smoke_monitor(place), "speech": lambda: smoke_speech(place, args.models),
             "tunnel": lambda: smoke_tunnel(place)}[part]()
    finally:
        shutil.rmtree(place.scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
