import base64
import json
import os
import pty
import re

import pytest

from tunnel_driver import Tunnel


@pytest.fixture
def pair(tunnel_bin, tmp_path):
    """Tunnel B serves terminals; tunnel A (serve mode) opens shells on it."""
    b = Tunnel(tunnel_bin, tmp_path / "b", mode="mirror")
    a = Tunnel(tunnel_bin, tmp_path / "a")
    b.ready()
    a.ready()
    yield a, b
    a.stop()
    b.stop()


def open_shell(a, b, build="b1", machine="m1", **extra):
    a.send(cmd="shell-open", build=build, machine=machine, peerAddr=b.listen_addr, peerHostKey=b.host_key, **extra)


def type_into(a, text, build="b1", machine="m1"):
    a.send(cmd="shell-input", build=build, machine=machine, data=base64.b64encode(text.encode()).decode())


def output_until(a, pattern, build="b1", machine="m1", timeout=20):
    """Collects decoded shell-output of one shell until `pattern` matches."""
    text = b""
    while not re.search(pattern, text):
        event = a.event(timeout)
        assert event["event"] == "shell-output", event
        assert (event["build"], event["machine"]) == (build, machine)
        chunk = base64.b64decode(event["data"], validate=True)
        assert 0 < len(chunk) <= 16384
        text += chunk
    return text


def test_shell_runs_commands_resizes_and_closes(pair):
    a, b = pair
    open_shell(a, b, cols=0, rows=0)
    assert a.event() == {"event": "shell-opened", "build": "b1", "machine": "m1"}
    type_into(a, "stty size; echo out-$((6*7))\n")
    out = output_until(a, rb"out-42")
    assert b"36 120" in out
    a.send(cmd="shell-resize", build="b1", machine="m1", cols=0, rows=0)
    type_into(a, "stty size | tr ' ' x\n")
    assert b"10x40" in output_until(a, rb"\d+x\d+")
    a.send(cmd="shell-resize", build="b1", machine="m1", cols=1000, rows=1000)
    type_into(a, "stty size | tr ' ' y\n")
    assert b"200y400" in output_until(a, rb"\d+y\d+")
    type_into(a, "exit 0\n")
    while True:
        event = a.event()
        if event["event"] != "shell-output":
            break
    assert event == {"event": "shell-closed", "build": "b1", "machine": "m1"}


def test_large_output_comes_in_blocks_of_at_most_16384_bytes(pair):
    a, b = pair
    open_shell(a, b, cols=200, rows=50)
    assert a.event()["event"] == "shell-opened"
    type_into(a, "stty -echo; head -c 300000 /dev/zero | tr '\\0' x; echo; echo done-$((1+1))\n")
    out = output_until(a, rb"done-2")
    assert out.count(b"x") >= 300000


def test_burst_of_inputs_arrives_in_order(pair):
    a, b = pair
    open_shell(a, b)
    assert a.event()["event"] == "shell-opened"
    type_into(a, "stty -echo; echo ready-$((1+1)); exec cat\n")
    output_until(a, rb"ready-2")
    for i in range(300):
        type_into(a, f"line-{i}\n")
    out = output_until(a, rb"line-299\r?\n").replace(b"\r", b"")
    numbers = [int(n) for n in re.findall(rb"line-(\d+)", out)]
    assert numbers == list(range(300))


def test_open_failures_report_their_messages(pair, tunnel_bin, tmp_path):
    a, b = pair
    a.send(cmd="shell-open", build="b1", machine="m1", peerAddr=b.listen_addr)
    assert a.event() == {"event": "error", "build": "b1", "machine": "m1",
                         "message": "shell-open requires build, machine, peerAddr, and peerHostKey"}
    a.send(cmd="shell-open", build="b1", machine="m1", peerAddr=b.listen_addr, peerHostKey=b.host_key + "\n" + b.host_key)
    assert a.event()["message"] == "invalid peerHostKey: must be a single line"
    a.send(cmd="shell-open", build="b1", machine="m1", peerAddr=b.listen_addr, peerHostKey="definitely not a key")
    assert a.event()["message"].startswith("invalid peerHostKey: ")
    a.send(cmd="shell-open", build="b1", machine="m1", peerAddr=b.listen_addr, peerHostKey=a.host_key)
    event = a.event()
    assert event["event"] == "error" and event["message"].startswith("ssh handshake failed: ")
    assert "SSH host key mismatch (pinned key verification failed)" in event["message"]
    a.send(cmd="shell-open", build="b1", machine="m1", peerAddr="127.0.0.1:1", peerHostKey=b.host_key)
    assert a.event()["message"].startswith("dial 127.0.0.1:1 failed: ")

    other = Tunnel(tunnel_bin, tmp_path / "c", mode="mirror", token="another-token-000000")
    try:
        other.ready()
        a.send(cmd="shell-open", build="b1", machine="m1", peerAddr=other.listen_addr, peerHostKey=other.host_key)
        event = a.event()
        assert event["event"] == "error" and event["message"].startswith("ssh handshake failed: ")
    finally:
        other.stop()
    a.no_event(0.5)  # never a shell-opened


def test_pinned_key_with_options_and_comment(pair):
    a, b = pair
    a.send(cmd="shell-open", build="b1", machine="m1", peerAddr=b.listen_addr,
                                          peerHostKey=f'no-pty,from="10.0.0.1 10.0.0.2" {b.host_key} machine b')
    assert a.event()["event"] == "shell-opened"


def test_replacement_and_close_are_silent(pair):
    a, b = pair
    open_shell(a, b)
    assert a.event()["event"] == "shell-opened"
    open_shell(a, b)
    event = a.event()
    while event["event"] == "shell-output":  # the first shell's prompt may still arrive
        event = a.event()
    assert event == {"event": "shell-opened", "build": "b1", "machine": "m1"}
    type_into(a, "echo second-$((1+1))\n")
    output_until(a, rb"second-2")
    a.send(cmd="shell-close", build="b1", machine="m1")
    a.send(cmd="ping")
    event = a.event()
    while event["event"] == "shell-output":
        event = a.event()
    assert event == {"event": "pong"}
    type_into(a, "echo never\n")
    a.send(cmd="shell-input", build="b1", machine="m1", data="!!not base64")
    a.no_event(1.0)  # no shell-closed for either shell, no output after the close


def test_a_peer_address_with_a_nul_byte_is_refused(pair):
    a, b = pair
    a.send(cmd="shell-open", build="b1", machine="m1", peerAddr=b.listen_addr + "\u0000x", peerHostKey=b.host_key)
    event = a.event()
    assert event["event"] == "error" and event["message"].startswith("dial ") and "failed" in event["message"]


def test_a_terminal_as_standard_input_changes_nothing_remotely(tunnel_bin, tmp_path):
    b = Tunnel(tunnel_bin, tmp_path / "b", mode="mirror")
    b.ready()
    master, slave = pty.openpty()
    try:
        a = Tunnel(tunnel_bin, tmp_path / "a", stdin=slave)
        a.ready()
        os.write(master, json.dumps({"cmd": "shell-open", "build": "t", "machine": "m", "peerAddr": b.listen_addr,
                                     "peerHostKey": b.host_key}).encode() + b"\n")
        assert a.event() == {"event": "shell-opened", "build": "t", "machine": "m"}
        a.stop()
    finally:
        os.close(master)
        os.close(slave)
        b.stop()
