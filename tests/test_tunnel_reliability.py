"""Many sessions leave nothing behind: no descriptor, thread or process."""
import concurrent.futures

from test_tunnel_hub import open_shell, type_into
from tunnel_driver import Tunnel, at_rest, settled, ssh_shell


def test_sequential_and_concurrent_ssh_sessions(tunnel_bin, tmp_path):
    t = Tunnel(tunnel_bin, tmp_path / "state", mode="mirror")
    try:
        t.ready()
        ssh_shell(t.port, "exit\n")  # warm-up: libssh's lazily made state
        before = at_rest(t.proc.pid)
        for _ in range(200):
            status, _ = ssh_shell(t.port, "exit 0\n")
            assert status == 0
        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            results = list(pool.map(lambda i: ssh_shell(t.port, f"echo session-{i}; exit 0\n"), range(20)))
        assert all(status == 0 for status, _ in results)
        assert settled(t.proc.pid, before) == before
    finally:
        t.stop()


def test_hub_open_close_cycles(tunnel_bin, tmp_path):
    b = Tunnel(tunnel_bin, tmp_path / "b", mode="mirror")
    a = Tunnel(tunnel_bin, tmp_path / "a")
    try:
        b.ready()
        a.ready()
        open_shell(a, b, build="warm")
        assert a.event()["event"] == "shell-opened"
        a.send(cmd="shell-close", build="warm", machine="m1")
        a.drain()
        a_before = at_rest(a.proc.pid)
        b_before = at_rest(b.proc.pid)

        for i in range(500):
            open_shell(a, b)
            event = a.event()
            while event["event"] == "shell-output":  # output of a replaced shell
                event = a.event()
            assert event["event"] == "shell-opened", event
            way = i % 3
            if way == 0:
                a.send(cmd="shell-close", build="b1", machine="m1")
            elif way == 1:
                type_into(a, "exit\n")
                while event["event"] != "shell-closed":
                    event = a.event()
            # way 2: the next shell-open replaces this one
        a.send(cmd="shell-close", build="b1", machine="m1")
        a.drain(quiet=1.0)
        assert settled(a.proc.pid, a_before) == a_before
        assert settled(b.proc.pid, b_before) == b_before
    finally:
        a.stop()
        b.stop()
