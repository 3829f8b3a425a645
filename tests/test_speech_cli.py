import subprocess

import pytest


def run(binary, *args):
    return subprocess.run([binary, *args], capture_output=True, timeout=60)


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["Available"],
        ["available", "extra"],
        ["prepare"],
        ["transcribe", "en-US"],
        ["transcribe", "en-US", "a.wav", "b"],
    ],
)
def test_usage_errors_print_unknown_command_and_exit_64(speech_bin, args):
    result = run(speech_bin, *args)
    assert result.returncode == 64
    assert result.stdout == b""
    assert result.stderr == b"Unknown command.\n"
