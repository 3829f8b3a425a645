import os
import pathlib

import pytest


def binary(name: str) -> str:
    bin_dir = os.environ.get("VELLANE_BIN_DIR")
    if not bin_dir:
        bin_dir = pathlib.Path(__file__).resolve().parent.parent / "build" / "default" / "bin"
    path = pathlib.Path(bin_dir).resolve() / name
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return str(path)


@pytest.fixture(scope="session")
def speech_bin() -> str:
    return binary("vellane-apple-speech")


@pytest.fixture(scope="session")
def monitor_bin() -> str:
    return binary("qm_resource_monitor")


@pytest.fixture(scope="session")
def tunnel_bin() -> str:
    return binary("vellane-tunnel")
