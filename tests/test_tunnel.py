import json
import os
import re
import select
import signal
import socket
import subprocess
import time

import pytest

from tunnel_driver import TOKEN, Tunnel, ssh_argv, ssh_shell


@pytest.fixture
def tunnel(tunnel_bin, tmp_path):
    t = Tunnel(tunnel_bin, tmp_path / "state")
    t.ready()
    yield t
    t.stop()


def run_tunnel(binary, *args, env=None, input=b""):
    e = dict(os.environ, VELLANE_SSH_TOKEN=TOKEN)
    e.update(env or {})
    return subprocess.run([binary, *args], capture_output=True, env=e, input=input, timeout=30)


def test_usage_help_and_flag_errors(tunnel_bin, tmp_path):
    result = run_tunnel(tunnel_bin)
    assert (result.returncode, result.stderr) == (2, b"usage: vellane-tunnel <serve|mirror> [flags]\n")
    result = run_tunnel(tunnel_bin, "serve", "-h")
    assert result.returncode == 0 and result.stderr.startswith(b"Usage of serve:\n") and result.stdout == b""
    result = run_tunnel(tunnel_bin, "mirror", "--bogus")
    assert result.returncode == 2
    assert result.stderr.startswith(b"flag provided but not defined: -bogus\nUsage of mirror:\n")
    result = run_tunnel(tunnel_bin, "serve", "--state-dir")
    assert result.returncode == 2 and result.stderr.startswith(b"flag needs an argument: -state-dir\n")
    result = run_tunnel(tunnel_bin, "serve", "--listen-local", "127.0.0.1:0")
    assert (result.returncode, result.stderr) == (2, b"--state-dir is required\n")


def test_token_length_is_checked_after_trimming(tunnel_bin, tmp_path):
    result = run_tunnel(tunnel_bin, "serve", "--state-dir", str(tmp_path), "--listen-local", "127.0.0.1:0",
                        env={"VELLANE_SSH_TOKEN": "  123456789012345  "})
    assert result.returncode == 2
    assert result.stdout == b'{"event":"error","message":"VELLANE_SSH_TOKEN must be at least 16 characters"}\n'
    result = run_tunnel(tunnel_bin, "serve", "--state-dir", str(tmp_path), "--listen-local", "127.0.0.1:0",
                        env={"VELLANE_SSH_TOKEN": " 1234567890123456\t"})
    assert result.returncode == 0 and json.loads(result.stdout.splitlines()[0])["event"] == "ready"


def test_ready_ping_and_input_rules(tunnel):
    assert tunnel.listen_addr.startswith("127.0.0.1:") and tunnel.port > 0
    tunnel.send_raw(b'{"cmd":"ping"}\n')
    assert tunnel.raw_event() == b'{"event":"pong"}\n'
    tunnel.send_raw(b"   \t  \n\n")
    tunnel.send_raw(b"null\n{}\n" + b'{"cmd":"PING"}\n' + b'{"cmd":"nothing-known"}\n')
    tunnel.send_raw(b'{"CMD":"ping"}\r\n')
    assert tunnel.event() == {"event": "pong"}  # the blank, null, unknown and upper-case ones gave nothing
    tunnel.send_raw(b'{"cmd":"ping","x":1e400}\n')  # valid JSON; the unknown key is skipped
    assert tunnel.event() == {"event": "pong"}
    for bad in [b"[1,2]", b'{"cols":"80"}', b'{"cmd":"ping"} trailing', b"not json", b'"ping"',
                b'\xef\xbb\xbf{"cmd":"ping"}']:
        tunnel.send_raw(bad + b"\n")
        assert tunnel.event() == {"event": "error", "message": "invalid NDJSON command"}
    tunnel.send(Cmd="ping")
    assert tunnel.event() == {"event": "pong"}


def test_closing_stdin_ends_serve_mode_with_status_0(tunnel):
    tunnel.proc.stdin.close()
    assert tunnel.proc.wait(timeout=20) == 0


def test_line_over_one_mebibyte(tunnel):
    try:
        tunnel.send_raw(b'{"cmd":"ping","data":"' + b"x" * (1024 * 1024) + b'"}\n')
    except BrokenPipeError:
        pass  # the tunnel may end before it has read the rest of the line
    event = tunnel.event()
    assert event["event"] == "error" and event["message"].startswith("stdin read error: ")
    assert tunnel.proc.wait(timeout=20) == 1


def test_mirror_ignores_stdin_and_stops_on_sigterm(tunnel_bin, tmp_path):
    t = Tunnel(tunnel_bin, tmp_path / "state", mode="mirror")
    try:
        t.ready()
        t.send(cmd="ping")
        t.proc.stdin.close()
        t.no_event(1.0)
        assert t.proc.poll() is None
        t.proc.send_signal(signal.SIGTERM)
        assert t.proc.wait(timeout=20) == 0
    finally:
        t.stop()


def test_unknown_mode_reports_after_ready(tunnel_bin, tmp_path):
    t = Tunnel(tunnel_bin, tmp_path / "state", mode="sideways")
    try:
        t.ready()
        assert t.event() == {"event": "error", "message": "unknown mode: sideways"}
        assert t.proc.wait(timeout=20) == 2
    finally:
        t.stop()


def test_listen_address_with_a_port_out_of_range(tunnel_bin, tmp_path):
    result = run_tunnel(tunnel_bin, "serve", "--state-dir", str(tmp_path), "--listen-local", "127.0.0.1:99999")
    assert result.returncode == 1
    assert json.loads(result.stdout)["message"].startswith("listen local 127.0.0.1:99999: ")


def test_listen_address_in_use(tunnel_bin, tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        result = run_tunnel(tunnel_bin, "serve", "--state-dir", str(tmp_path), "--listen-local", f"127.0.0.1:{port}")
    assert result.returncode == 1
    event = json.loads(result.stdout)
    assert event["event"] == "error" and event["message"].startswith(f"listen local 127.0.0.1:{port}: ")


def test_host_key_file_kept_or_replaced(tunnel_bin, tmp_path):
    state = tmp_path / "state"
    first = Tunnel(tunnel_bin, state)
    key = first.ready()["sshHostKey"]
    first.stop()
    path = state / "host_ed25519"
    assert oct(path.stat().st_mode & 0o777) == "0o600" and oct(state.stat().st_mode & 0o777) == "0o700"
    public = subprocess.run(["ssh-keygen", "-y", "-f", str(path)], capture_output=True, text=True, check=True).stdout
    assert public.split()[:2] == key.split()
    listing = subprocess.run(["ssh-keygen", "-l", "-f", str(path)], capture_output=True, text=True, check=True).stdout
    assert "vellane-tunnel host key" in listing and "(ED25519)" in listing

    again = Tunnel(tunnel_bin, state)
    assert again.ready()["sshHostKey"] == key
    again.stop()

    path.write_text("-----BEGIN OPENSSH PRIVATE KEY-----\ngarbage\n-----END OPENSSH PRIVATE KEY-----\n")
    path.chmod(0o644)
    damaged = Tunnel(tunnel_bin, state)
    new_key = damaged.ready()["sshHostKey"]
    damaged.stop()
    assert new_key != key and new_key.startswith("ssh-ed25519 ")
    assert oct(path.stat().st_mode & 0o777) == "0o600"  # a new private key is never readable by others


def test_host_key_file_is_never_followed_through_a_link(tunnel_bin, tmp_path):
    state = tmp_path / "state"
    state.mkdir()
    target = tmp_path / "elsewhere"
    target.write_text("not a key\n")
    target.chmod(0o644)
    (state / "host_ed25519").symlink_to(target)
    t = Tunnel(tunnel_bin, state)
    key = t.ready()["sshHostKey"]
    t.stop()
    assert target.read_text() == "not a key\n" and oct(target.stat().st_mode & 0o777) == "0o644"
    path = state / "host_ed25519"
    assert not path.is_symlink() and oct(path.stat().st_mode & 0o777) == "0o600"
    public = subprocess.run(["ssh-keygen", "-y", "-f", str(path)], capture_output=True, text=True, check=True).stdout
    assert public.split()[:2] == key.split()


def test_an_rsa_host_key_is_served(tunnel_bin, tmp_path):
    state = tmp_path / "state"
    state.mkdir()
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "3072", "-N", "", "-f", str(state / "host_ed25519")], check=True)
    t = Tunnel(tunnel_bin, state)
    try:
        assert t.ready()["sshHostKey"].startswith("ssh-rsa ")
        status, out = ssh_shell(t.port, "echo rsa-$((1+1))\nexit\n")
        assert status == 0 and "rsa-2" in out
    finally:
        t.stop()


def test_openssh_client_gets_a_shell(tunnel):
    status, out = ssh_shell(tunnel.port, "echo hello-$((40+2))\nexit\n")
    assert status == 0 and "hello-42" in out


def test_tokens_other_than_the_exact_one_are_refused(tunnel):
    for password in [TOKEN[:-1], TOKEN + "x", TOKEN[:-1] + "X", ""]:
        status, _ = ssh_shell(tunnel.port, "exit\n", password=password)
        assert status == 255, password


def test_environment_terminal_size_and_exit_status(tunnel_bin, tmp_path):
    # The tailnet library's credentials go by several names.
    tailnet = {name: "credential" for name in ["TS_AUTHKEY", "TS_AUTH_KEY", "TS_CLIENT_SECRET", "TS_CLIENT_ID", "TS_ID_TOKEN",
                                                 "TS_AUDIENCE"]}
    env = {"TERM": "vt100", "Openai_Api_Key": "secret", "VELLANE_RELAY_X": "1", "KEEP_ME": "yes", **tailnet}
    t = Tunnel(tunnel_bin, tmp_path / "state", extra_env=env)
    try:
        t.ready()
        script = ("echo T=$TERM; env | grep -ci -e ^openai_api_key= -e ^vellane_relay_ -e ^vellane_ssh_token= -e ^ts_; "
                  "echo K=$KEEP_ME; stty size; echo FDS=$(ls /proc/$$/fd | tr '\\n' ' '); exit 3\n")
        status, out = ssh_shell(t.port, script)
        assert status == 3
        assert "T=xterm-256color" in out and "K=yes" in out
        assert "\n0\n" in out  # no secret variable in any letter case
        assert "10 40" in out  # the client asked for 0 x 0, clamped
        assert "FDS=0 1 10 2 " in out or "FDS=0 1 2 " in out, out  # nothing of the tunnel's is inherited
    finally:
        t.stop()


def test_signals_the_tunnel_was_started_ignoring_are_not_ignored_in_shells(tunnel_bin, tmp_path):
    # As under nohup, or as a shell's background job: some signals ignored.
    def ignore_some():
        for sig in (signal.SIGQUIT, signal.SIGUSR1, signal.SIGINT):
            signal.signal(sig, signal.SIG_IGN)

    t = Tunnel(tunnel_bin, tmp_path / "state", preexec_fn=ignore_some)
    try:
        t.ready()
        status, out = ssh_shell(t.port, "sh -c 'grep -e SigIgn -e SigBlk /proc/self/status'; exit\n")
        ignored = int(re.search(r"SigIgn:\s*([0-9a-f]+)", out).group(1), 16)
        blocked = int(re.search(r"SigBlk:\s*([0-9a-f]+)", out).group(1), 16)
        for sig in (signal.SIGQUIT, signal.SIGUSR1, signal.SIGINT):
            assert not ignored & (1 << (sig - 1)), (sig, out)
        assert blocked == 0, out
    finally:
        t.stop()


@pytest.mark.parametrize("shell", ["directory", "not-executable"])
def test_a_shell_that_cannot_start_gets_a_failure_reply(tunnel_bin, tmp_path, shell):
    path = tmp_path / shell
    if shell == "directory":
        path.mkdir()
    else:
        path.write_text("echo never\n")
    t = Tunnel(tunnel_bin, tmp_path / "state", extra_env={"SHELL": str(path)})
    try:
        t.ready()
        env = dict(os.environ, SSHPASS=TOKEN)
        result = subprocess.run(ssh_argv(t.port, "-tt"), input=b"echo never\n", capture_output=True, env=env, timeout=30)
        assert result.returncode == 255 and b"shell request failed" in result.stderr
        assert b"never" not in result.stdout
        assert not [p for p in os.listdir("/proc") if p.isdigit() and _parent(int(p)) == t.proc.pid]
    finally:
        t.stop()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs a mount namespace of its own")
def test_without_devpts_the_tunnel_says_why_a_shell_failed(tunnel_bin, tmp_path):
    # A minimal system (a container, a chroot) may lack /dev/pts: the peer
    # learns that its shell request failed, whoever runs the tunnel why.
    wrapper = tmp_path / "no-devpts"
    wrapper.write_text('#!/bin/sh\nexec unshare --mount sh -c \'mount -t tmpfs tmpfs /dev/pts && exec "$0" "$@"\' '
                       f'{tunnel_bin} "$@"\n')
    wrapper.chmod(0o755)
    t = Tunnel(str(wrapper), tmp_path / "state")
    try:
        t.ready()
        env = dict(os.environ, SSHPASS=TOKEN)
        result = subprocess.run(ssh_argv(t.port, "-tt"), input=b"exit\n", capture_output=True, env=env, timeout=30)
        assert result.returncode == 255 and b"shell request failed" in result.stderr
        t.proc.terminate()
        t.proc.wait(timeout=10)
        said = t.proc.stderr.read()
        assert b"vellane-tunnel: shell start failed: forkpty: " in said and b"(is /dev/pts mounted?)" in said, said
    finally:
        t.stop()


def _parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


def test_window_size_without_pty_request(tunnel):
    # A shell without any pty-req starts at 120 x 36.
    env = dict(os.environ, SSHPASS=TOKEN)
    proc = subprocess.run(ssh_argv(tunnel.port, "-T", "-o", "RequestTTY=no"), input=b"stty size\nexit\n",
                          capture_output=True, env=env, timeout=30)
    # With no PTY requested the client sends "shell" alone; the server still gives the shell a PTY.
    assert b"36 120" in proc.stdout


def test_forwarding_and_exec_are_refused(tunnel):
    env = dict(os.environ, SSHPASS=TOKEN)
    result = subprocess.run(ssh_argv(tunnel.port, "echo", "hi"), capture_output=True, env=env, timeout=30)
    assert result.returncode != 0 and b"hi" not in result.stdout
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        local_port = probe.getsockname()[1]
    forwarded = subprocess.Popen(ssh_argv(tunnel.port, "-N", "-L", f"127.0.0.1:{local_port}:127.0.0.1:9"),
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 15
        while True:
            try:
                conn = socket.create_connection(("127.0.0.1", local_port), timeout=5)
                break
            except OSError:
                assert time.time() < deadline, "the client never listened"
                time.sleep(0.1)
        with conn:
            conn.settimeout(10)
            assert conn.recv(100) == b""  # the server refused the forwarding channel
        assert forwarded.poll() is None  # the connection itself stays up
    finally:
        forwarded.kill()
        forwarded.wait()


def test_silent_client_is_dropped_after_the_deadline(tunnel):
    with socket.create_connection(("127.0.0.1", tunnel.port), timeout=30) as s:
        s.settimeout(30)
        start = time.time()
        data = s.recv(4096)  # the server's version line
        assert data.startswith(b"SSH-2.0-")
        while s.recv(4096):
            pass
        elapsed = time.time() - start
    assert 10 < elapsed < 25


def test_sigterm_shuts_down_and_kills_shells(tunnel):
    env = dict(os.environ, SSHPASS=TOKEN)
    client = subprocess.Popen(ssh_argv(tunnel.port, "-tt"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env)
    client.stdin.write(b"echo started-$$; exec sleep 300\n")
    client.stdin.flush()
    output = b""
    deadline = time.time() + 30
    while not (match := re.search(rb"started-(\d+)", output)):
        assert time.time() < deadline, output
        if select.select([client.stdout], [], [], 1)[0]:
            chunk = os.read(client.stdout.fileno(), 4096)
            assert chunk, f"the client ended before the shell answered: {client.stderr.read()!r}"
            output += chunk
    shell_pid = int(match.group(1))
    tunnel.proc.send_signal(signal.SIGTERM)
    assert tunnel.proc.wait(timeout=20) == 0
    client.wait(timeout=20)
    assert not os.path.exists(f"/proc/{shell_pid}")
