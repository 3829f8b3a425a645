"""Node mode against a real Headscale server, inside a network namespace of
the test's own (tests/netns.sh): nothing leaves it."""
import base64
import ipaddress
import os
import re
import signal
import time

import pytest

from headscale_server import NODE_ENV, Headscale
from test_tunnel_hub import output_until, type_into
from tunnel_driver import Tunnel


@pytest.fixture(scope="module")
def headscale(tmp_path_factory):
    binary = os.environ.get("VELLANE_HEADSCALE")
    if not binary or not os.path.exists(binary):
        pytest.fail("VELLANE_HEADSCALE does not name a headscale binary (scripts/bootstrap.sh builds it)")
    server = Headscale(binary, tmp_path_factory.mktemp("headscale"))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def auth_key(headscale):
    return headscale.auth_key()


def node(tunnel_bin, state, headscale, mode, key=None, name="node"):
    env = dict(NODE_ENV, **({"TS_AUTHKEY": key} if key else {}))
    return Tunnel(tunnel_bin, state, mode=mode, extra_env=env, local=False,
                  args=["--control-url", headscale.url, "--hostname", name])


def assert_tailnet_ready(event):
    assert event["event"] == "ready", event
    assert ipaddress.ip_address(event["tailnetAddr"]) in ipaddress.ip_network("100.64.0.0/10")
    assert event["listenAddr"] == event["tailnetAddr"] + ":2222"


def test_two_nodes_join_and_open_a_shell_over_the_tailnet(tunnel_bin, tmp_path, headscale, auth_key):
    b = node(tunnel_bin, tmp_path / "b", headscale, "mirror", auth_key, "node-b")
    a = node(tunnel_bin, tmp_path / "a", headscale, "serve", auth_key, "node-a")
    try:
        ready_b = b.event(timeout=100)
        ready_a = a.event(timeout=100)
        assert_tailnet_ready(ready_b)
        assert_tailnet_ready(ready_a)
        assert ready_a["tailnetAddr"] != ready_b["tailnetAddr"]
        assert oct((tmp_path / "b" / "tailnet").stat().st_mode & 0o777) == "0o700"

        # The first connection to a node goes through the relay at once.
        start = time.time()
        a.send(cmd="shell-open", build="b1", machine="m1", peerAddr=ready_b["listenAddr"], peerHostKey=ready_b["sshHostKey"])
        assert a.event(timeout=60) == {"event": "shell-opened", "build": "b1", "machine": "m1"}
        assert time.time() - start < 5
        # The node's credential and switches (TS_AUTHKEY, TS_DEBUG_USE_DERP_HTTP) reach no shell.
        type_into(a, "echo over-the-tailnet-$((6*7)) ts-$(env | grep -c '^TS_')\n")
        output_until(a, rb"over-the-tailnet-42 ts-0", timeout=60)

        # Outside the tailnet the dialer does not go.
        a.send(cmd="shell-open", build="b2", machine="m1", peerAddr="127.0.0.1:22", peerHostKey=ready_b["sshHostKey"])
        event = a.event(timeout=60)
        while event["event"] == "shell-output":
            event = a.event(timeout=60)
        assert event["event"] == "error" and event["message"].startswith("dial 127.0.0.1:22 failed: ")
    finally:
        a.stop()
        b.stop()


def test_restart_keeps_address_and_host_key_without_auth_key(tunnel_bin, tmp_path, headscale, auth_key):
    state = tmp_path / "c"
    first = node(tunnel_bin, state, headscale, "mirror", auth_key, "node-c")
    ready = first.event(timeout=100)
    assert_tailnet_ready(ready)
    first.proc.send_signal(signal.SIGTERM)
    assert first.wait(timeout=30) == 0
    first.stop()

    again = node(tunnel_bin, state, headscale, "mirror", None, "node-c")
    try:
        ready_again = again.event(timeout=100)
        assert ready_again["tailnetAddr"] == ready["tailnetAddr"]
        assert ready_again["sshHostKey"] == ready["sshHostKey"]
    finally:
        again.stop()


def test_sigterm_cuts_a_hopeless_bring_up_short(tunnel_bin, tmp_path, headscale):
    t = node(tunnel_bin, tmp_path / "d", headscale, "mirror", None, "node-d")  # no key, no saved login
    try:
        time.sleep(3)
        start = time.time()
        t.proc.send_signal(signal.SIGTERM)
        event = t.event(timeout=30)
        assert event["event"] == "error" and event["message"].startswith("bring up tailnet node: ")
        assert t.wait(timeout=30) == 1
        assert time.time() - start < 10
    finally:
        t.stop()
