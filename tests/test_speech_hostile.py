"""The speech program on the machine a host really has: every core busy,
requests at once, a host that dies, and files that are not what they seem."""
import fcntl
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from speech_audio import JFK, JFK_TEXT, SENTENCES, convert, speak, word_error_rate


@pytest.fixture(scope="module")
def env(speech_bin, tmp_path_factory):
    e = dict(os.environ, VELLANE_SPEECH_ASSETS=str(tmp_path_factory.mktemp("assets")))
    e.pop("VELLANE_SPEECH_MODEL_SOURCE", None)
    subprocess.run([speech_bin, "prepare", "en-US"], env=e, check=True, capture_output=True)
    return e


def transcript(result):
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)["value"]


def test_a_transcription_finishes_and_is_right_with_every_core_busy(speech_bin, env):
    loops = [subprocess.Popen(["python3", "-c", "while True: pass"]) for _ in range(os.cpu_count())]
    try:
        result = subprocess.run([speech_bin, "transcribe", "en-US", JFK], env=env, capture_output=True, timeout=90)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    assert word_error_rate(JFK_TEXT, transcript(result)) <= 0.1


def thread_count(pid):
    """Threads of a running process; None once it has ended (or is a zombie)."""
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None if fields["State"].split()[0] == "Z" else int(fields["Threads"])


def test_threads_stay_within_the_cpus_the_process_may_use(speech_bin, env, tmp_path):
    long = str(tmp_path / "long.wav")
    subprocess.run(["sox", *[JFK] * 6, long], check=True)
    child = subprocess.Popen(["taskset", "-c", "0,1", speech_bin, "transcribe", "en-US", long], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    most = most_threads(child)
    out, err = child.communicate()
    assert child.returncode == 0, err
    assert json.loads(out)["value"].count("your country") == 12
    # Two recogniser threads (one of them the caller's), the collector, the
    # watch of the parent and the main thread.
    assert 2 <= most <= 5, most


def most_threads(child):
    """The most threads a running child had at once, sampled until it ends."""
    most = 0
    while child.poll() is None:
        most = max(most, thread_count(child.pid) or 0)
        time.sleep(0.002)
    return most


def test_a_transcription_runs_its_share_from_its_first_window_when_others_run(speech_bin, env, tmp_path):
    # Three transcriptions hold their slots (as running ones do from their
    # start): a fourth runs only its share of the threads, from its first
    # window on.
    long = str(tmp_path / "long.wav")
    subprocess.run(["sox", *[JFK] * 4, long], check=True)
    slots = []
    try:
        for n in range(3):
            slots.append(os.open(os.path.join(env["VELLANE_SPEECH_ASSETS"], f".running-{n}"), os.O_RDWR | os.O_CREAT, 0o600))
            fcntl.flock(slots[-1], fcntl.LOCK_EX | fcntl.LOCK_NB)
        child = subprocess.Popen([speech_bin, "transcribe", "en-US", long], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        most = most_threads(child)
        out, err = child.communicate()
    finally:
        for fd in slots:
            os.close(fd)
    assert child.returncode == 0, err
    assert json.loads(out)["value"].count("your country") == 8
    share = max(1, min(len(os.sched_getaffinity(0)), 8) // 4)
    # The recogniser's threads (the caller's among them), the collector, the
    # watch of the parent and the main thread.
    assert most <= share + 3, (most, share)


def test_transcriptions_at_once_are_all_right(speech_bin, env, tmp_path):
    long = str(tmp_path / "long.wav")
    subprocess.run(["sox", *[JFK] * 4, long], check=True)
    children = [subprocess.Popen([speech_bin, "transcribe", "en-US", long], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE) for _ in range(4)]
    for child in children:
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0, err
        assert word_error_rate(" ".join([JFK_TEXT] * 4), json.loads(out)["value"]) <= 0.1


def test_concurrent_prepares_of_one_locale_both_succeed(speech_bin, tmp_path):
    for attempt in range(3):
        store = tmp_path / f"store{attempt}"
        e = dict(os.environ, VELLANE_SPEECH_ASSETS=str(store))
        children = [subprocess.Popen([speech_bin, "prepare", "en-US"], env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    for _ in range(2)]
        for child in children:
            out, err = child.communicate(timeout=120)
            assert (child.returncode, out, err) == (0, b'{"value":"en-US"}', b"")
        assert sorted(name for name in os.listdir(store) if not name.startswith(".")) == [
            "ggml-silero-v6.2.0.bin", "ggml-tiny.en.bin"]
        assert not [name for name in os.listdir(store) if name.startswith(".install-")]


def test_only_regular_files_are_read(speech_bin, env, tmp_path):
    fifo = tmp_path / "fifo.wav"
    os.mkfifo(fifo)
    for path in [fifo, tmp_path]:
        result = subprocess.run([speech_bin, "transcribe", "en-US", str(path)], env=env, capture_output=True, timeout=30)
        assert result.returncode == 1 and result.stdout == b""
        assert result.stderr.endswith(b" is not a regular file.\n"), result.stderr
    # "-" is a file of that name, not standard input.
    speak(SENTENCES[0], "slt", str(tmp_path / "-"))
    result = subprocess.run([speech_bin, "transcribe", "en-US", "-"], env=env, capture_output=True, cwd=tmp_path,
                            stdin=subprocess.DEVNULL, timeout=60)
    assert word_error_rate(SENTENCES[0], transcript(result)) <= 0.2


def test_a_path_of_any_bytes_gives_a_one_line_message(speech_bin, env, tmp_path):
    path = os.fsencode(tmp_path) + b"/two\nlines \xff\xfe.wav"
    result = subprocess.run([speech_bin, b"transcribe", b"en-US", path], env=env, capture_output=True, timeout=30)
    assert result.returncode == 1 and result.stdout == b""
    message = result.stderr.decode("utf-8")  # valid UTF-8
    assert message.count("\n") == 1 and message.endswith("\n"), message
    assert "two\\nlines \\xFF\\xFE.wav" in message and "No such file" in message


def measured(args, env):
    """Exit status, standard error and peak resident memory in MB of one run."""
    child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    return os.waitstatus_to_exitcode(status), err, usage.ru_maxrss / 1024


def test_files_that_are_not_what_they_seem(speech_bin, env, tmp_path):
    # A tiny file that claims one sample a second: refused, without first
    # taking memory in proportion to the claim.
    one_hz = str(tmp_path / "1hz.wav")
    subprocess.run(["sox", "-n", "-r", "8000", "-b", "16", "-c", "1", one_hz, "synth", "2.5", "sine", "300"], check=True)
    with open(one_hz, "r+b") as f:  # the rate fields of the header
        f.seek(24)
        f.write((1).to_bytes(4, "little") + (2).to_bytes(4, "little"))
    status, err, peak = measured([speech_bin, "transcribe", "en-US", one_hz], env)
    assert status == 1 and b"sample rate of 1 Hz" in err, err
    assert peak < 100, peak

    # Stereo with one channel turned over: averaging would cancel it out.
    inverted = str(tmp_path / "inverted.wav")
    subprocess.run(["sox", JFK, "-c", "2", inverted, "remix", "1", "1i"], check=True)
    result = subprocess.run([speech_bin, "transcribe", "en-US", inverted], env=env, capture_output=True, timeout=120)
    assert word_error_rate(JFK_TEXT, transcript(result)) <= 0.1

    # A FLAC damaged in its middle keeps what could be decoded on both sides.
    damaged = str(tmp_path / "damaged.flac")
    convert(JFK, damaged)
    size = os.path.getsize(damaged)
    with open(damaged, "r+b") as f:
        f.seek(size // 2)
        f.write(bytes(b ^ 0xA5 for b in f.read(8)))
    text = transcript(subprocess.run([speech_bin, "transcribe", "en-US", damaged], env=env, capture_output=True,
                                     timeout=120))
    assert "Americans" in text and "your country" in text.split("Americans")[-1], text


@pytest.mark.parametrize("started_from", ["the-main-thread", "a-thread-that-ends"])
def test_the_program_ends_with_the_host_that_started_it(speech_bin, env, tmp_path, started_from):
    # It follows the host process, not the thread that started it: a worker
    # thread that ends (a host in Java, .NET, Python or Go) ends nothing.
    long = str(tmp_path / "long.wav")
    subprocess.run(["sox", *[JFK] * 30, long], check=True)
    command = [speech_bin, "transcribe", "en-US", long]
    if started_from == "the-main-thread":
        host = subprocess.Popen(["sh", "-c", '"$0" "$@" >/dev/null 2>&1 & echo $!; wait', *command], env=env,
                                stdout=subprocess.PIPE)
    else:
        host = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "thread_host.py"), *command],
                                env=env, stdout=subprocess.PIPE)
    child = int(host.stdout.readline())
    time.sleep(2)  # well into the transcription, with the starting thread gone
    def running():
        try:
            with open(f"/proc/{child}/stat") as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] != "Z"  # a zombie has ended
        except OSError:  # gone, or reaped between the open and the read (ESRCH)
            return False

    assert running(), "the speech program ended while its host lives"
    host.kill()
    host.wait()
    killed = time.monotonic()
    while running() and time.monotonic() < killed + 5:
        time.sleep(0.05)
    assert not running(), "the speech program outlived its host"
    assert time.monotonic() - killed < 2.5