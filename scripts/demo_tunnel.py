#!/usr/bin/env python3
"""Two tunnels: B serves terminals, A (serve mode) opens a shell on B the way
the host application does. In local mode (the default) the stock OpenSSH
client then logs into B with the shared token; with --tailnet both tunnels
join a Headscale tailnet instead (run it inside tests/netns.sh)."""
import base64
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile

binary = sys.argv[1]
tailnet = "--tailnet" in sys.argv
token = secrets.token_hex(16)
env = dict(os.environ, VELLANE_SSH_TOKEN=token, SHELL="/bin/sh")
state = tempfile.mkdtemp(prefix="vellane-demo-")
binding = ["--listen-local", "127.0.0.1:0"]
headscale = None
if tailnet:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
    from headscale_server import Headscale

    headscale = Headscale(os.path.expanduser("~/.cache/vellane/headscale-v0.26.1/headscale"), state)
    env["TS_AUTHKEY"] = headscale.auth_key()
    print(f"(Headscale at {headscale.url}; both tunnels join it with a pre-auth key)")


def start(name, mode):
    extra = ["--control-url", headscale.url, "--hostname", f"demo-{name}"] if tailnet else binding
    argv = [binary, mode, "--state-dir", os.path.join(state, name), *extra]
    print(f"$ VELLANE_SSH_TOKEN=... {' '.join(argv[1:])}")
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)


def event(proc, label):
    line = proc.stdout.readline()
    shown = json.loads(line)
    if "data" in shown:
        shown["data"] = base64.b64decode(shown["data"]).decode(errors="replace")
    print(f"{label} < {json.dumps(shown)}")
    return json.loads(line)


def send(proc, label, **command):
    line = json.dumps(command)
    print(f"{label} > {line}")
    proc.stdin.write(line.encode() + b"\n")
    proc.stdin.flush()


b = start("b", "mirror")
ready_b = event(b, "B")
a = start("a", "serve")
event(a, "A")
send(a, "A", cmd="ping")
event(a, "A")
send(a, "A", cmd="shell-open", build="demo", machine="b", peerAddr=ready_b["listenAddr"],
     peerHostKey=ready_b["sshHostKey"], cols=100, rows=30)
event(a, "A")
keys = "echo \"on B: $(uname -s), TERM=$TERM, size $(stty size)\"; exit 7\n"
send(a, "A", cmd="shell-input", build="demo", machine="b", data=base64.b64encode(keys.encode()).decode())
while event(a, "A")["event"] != "shell-closed":
    pass

# On the tailnet B's terminal is reached only through a tailnet node.
port = None if tailnet else ready_b["listenAddr"].rsplit(":", 1)[1]
if port:
    print(f"$ sshpass -e ssh -tt -p {port} anyone@127.0.0.1   (password: the shared token)")
    result = subprocess.run(
        ["sshpass", "-e", "ssh", "-tt", "-p", port, "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "LogLevel=ERROR", "-o", "PubkeyAuthentication=no", "anyone@127.0.0.1"],
        input=b"echo hello from an OpenSSH client; exit 3\n", capture_output=True, env=dict(env, SSHPASS=token), timeout=30)
    print(result.stdout.decode(errors="replace").replace("\r", "").strip())
    print(f"(ssh exit status {result.returncode})")

for proc, name in ((a, "A"), (b, "B")):
    proc.send_signal(signal.SIGTERM)
    print(f"(tunnel {name} stopped by SIGTERM, exit status {proc.wait(timeout=20)})")
if headscale:
    headscale.stop()
shutil.rmtree(state)
