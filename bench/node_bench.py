#!/usr/bin/env python3
"""Node mode against a loopback Headscale, in a network namespace of its own:
time from start to ready (first login, restart with saved state), and the
hub's throughput and keystroke round trip over the tailnet next to local
mode.

    tests/netns.sh python3 bench/node_bench.py [BIN_DIR]
"""
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
sys.path.insert(0, os.path.dirname(__file__))
import hub_bench  # noqa: E402
from headscale_server import NODE_ENV, Headscale  # noqa: E402
from tunnel_driver import Tunnel  # noqa: E402

HEADSCALE = os.environ.get("VELLANE_HEADSCALE", os.path.expanduser("~/.cache/vellane/headscale-v0.26.1/headscale"))


def start_node(state, headscale, key, name, mode="mirror"):
    env = dict(NODE_ENV, **({"TS_AUTHKEY": key} if key else {}))
    start = time.perf_counter()
    t = Tunnel(hub_bench.TUNNEL, state, mode=mode, extra_env=env, local=False,
               args=["--control-url", headscale.url, "--hostname", name])
    t.ready()
    return t, time.perf_counter() - start


def main():
    with tempfile.TemporaryDirectory() as folder:
        headscale = Headscale(HEADSCALE, folder)
        key = headscale.auth_key()
        try:
            b, first = start_node(os.path.join(folder, "b"), headscale, key, "bench-b")
            b.proc.send_signal(signal.SIGTERM)
            b.wait(30)
            b.stop()
            b, again = start_node(os.path.join(folder, "b"), headscale, None, "bench-b")
            print(f"start to ready: first login {first:.2f} s, restart with saved state {again:.2f} s")
            tailnet = hub_bench.hub_throughput(folder, b, binding=("--control-url", headscale.url, "--hostname", "bench-a"),
                                               extra_env=dict(NODE_ENV, TS_AUTHKEY=key))
            local_b = Tunnel(hub_bench.TUNNEL, os.path.join(folder, "lb"), mode="mirror")
            local_b.ready()
            local = hub_bench.hub_throughput(os.path.join(folder, "l"), local_b)
            print(f"hub throughput of {hub_bench.SIZE / 1e6:.0f} MB: over the tailnet {tailnet / 1e6:.1f} MB/s, "
                  f"local mode {local / 1e6:.1f} MB/s, ratio {tailnet / local:.2f} (goal >= 0.5)")
            node_keys = hub_bench.hub_latency(folder, b, binding=("--control-url", headscale.url, "--hostname", "bench-k"),
                                              extra_env=dict(NODE_ENV, TS_AUTHKEY=key))
            local_keys = hub_bench.hub_latency(os.path.join(folder, "l"), local_b)
            p50n, p50l = hub_bench.pct(node_keys, 50), hub_bench.pct(local_keys, 50)
            print(f"keystroke round trip over {hub_bench.KEYS}: over the tailnet p50 {p50n:.3f} ms "
                  f"p99 {hub_bench.pct(node_keys, 99):.3f} ms; local mode p50 {p50l:.3f} ms "
                  f"p99 {hub_bench.pct(local_keys, 99):.3f} ms; ratio {p50n / p50l:.2f} (goal <= 2.5)")
            local_b.stop()
            b.stop()
        finally:
            headscale.stop()


if __name__ == "__main__":
    main()
