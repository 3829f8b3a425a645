import subprocess


def test_tunnel_without_mode_prints_usage_and_exits_2(tunnel_bin):
    result = subprocess.run([tunnel_bin], capture_output=True, timeout=60)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr == b"usage: vellane-tunnel <serve|mirror> [flags]\n"


def test_monitor_ends_with_its_input(monitor_bin):
    result = subprocess.run([monitor_bin], input=b"", capture_output=True, timeout=60)
    assert result.returncode == 0
