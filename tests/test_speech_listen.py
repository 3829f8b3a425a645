"""Live dictation: the speech program's listen command fed raw audio on its
standard input, at the pace of speech or all at once, by a host that may
stop at any time."""
import fcntl
import json
import os
import signal
import subprocess
import time

import pytest

from speech_audio import (BYTES_PER_SECOND, JFK, JFK_TEXT, POCKETSPHINX_DATA, Listening, normalise, raw,
                          word_error_rate)
from test_speech_hostile import env, thread_count  # noqa: F401 (env: the store with English prepared)

LIBRIVOX = f"{POCKETSPHINX_DATA}/librivox/sense_and_sensibility_01_austen_64kb"


def checked(events, seconds):
    """The done text, once the events are as they must be: partials and
    finals, then one done whose text is the finals joined; finals in order,
    within the audio."""
    assert [e["type"] for e in events].count("done") == 1 and events[-1]["type"] == "done", events
    finals = [e for e in events if e["type"] == "final"]
    assert {e["type"] for e in events[:-1]} <= {"partial", "final"}
    for e in events:
        assert set(e) == ({"type", "text", "startMs", "endMs"} if e["type"] == "final" else {"type", "text"}), e
    for before, after in zip(finals, finals[1:]):
        assert before["endMs"] <= after["startMs"], finals
    for e in finals:
        assert 0 <= e["startMs"] < e["endMs"] <= seconds * 1000 + 1 and e["text"] == e["text"].strip() != "", e
    assert events[-1]["text"] == " ".join(e["text"] for e in finals)
    return events[-1]["text"]


def test_words_arrive_while_a_recording_is_spoken_and_the_whole_text_right_after(speech_bin, env):
    # Two real readings, a pause to think, and a public speech, as a
    # microphone would give them.
    readings = raw(f"{LIBRIVOX}-0870.wav") + raw(f"{LIBRIVOX}-0890.wav")
    audio = readings + bytes(int(2.5 * BYTES_PER_SECOND)) + raw(JFK)
    reference = ("and mister john dashwood had then leisure to consider how much there might be prudently in his power "
                 "to do for them unless to be rather cold hearted and rather selfish is to be ill disposed " + JFK_TEXT)
    listening = Listening(speech_bin, env, audio, real_time=True)
    status, err = listening.finish()
    assert status == 0, err
    assert err == b""
    events = listening.events()
    text = checked(events, len(audio) / BYTES_PER_SECOND)
    assert word_error_rate(reference, text) <= 0.1, text
    # Words were on the screen while the speech went on.
    before_end = [json.loads(line) for at, line in listening.lines if at < listening.input_ended]
    assert any(e["type"] == "partial" and "john" in normalise(e["text"]) for e in before_end), before_end
    # What came before the pause was final on its own, in its place.
    pause_ms = len(readings) * 1000 / BYTES_PER_SECOND
    finals = [e for e in events if e["type"] == "final"]
    assert finals[0]["endMs"] <= pause_ms + 300 and finals[-1]["startMs"] >= pause_ms + 2000, finals
    assert "dashwood" in normalise(finals[0]["text"]) and "country" in normalise(finals[-1]["text"]), finals


def test_fed_at_once_the_whole_text_is_the_files_transcript(speech_bin, env):
    for path in [JFK, f"{LIBRIVOX}-0870.wav", f"{LIBRIVOX}-0920.wav", f"{POCKETSPHINX_DATA}/cards/001.wav"]:
        transcript = json.loads(subprocess.run([speech_bin, "transcribe", "en-US", path], env=env, capture_output=True,
                                               check=True).stdout)["value"]
        audio = raw(path)
        listening = Listening(speech_bin, env, audio, real_time=False)
        status, err = listening.finish()
        assert status == 0, err
        assert checked(listening.events(), len(audio) / BYTES_PER_SECOND) == transcript, path


def test_other_rates_and_float_samples(speech_bin, env):
    audio = subprocess.run(["sox", JFK, "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "1", "-"],
                           check=True, capture_output=True).stdout
    listening = Listening(speech_bin, env, audio, real_time=False, args=("--rate", "48000", "--format", "f32le"))
    status, err = listening.finish()
    assert status == 0, err
    assert word_error_rate(JFK_TEXT, listening.events()[-1]["text"]) <= 0.1


def test_input_that_ends_inside_a_word_or_inside_a_sample(speech_bin, env):
    audio = raw(JFK)
    # "... ask not what your coun": the words up to the cut are there.
    cut = audio[:int(5.9 * BYTES_PER_SECOND) // 2 * 2]
    listening = Listening(speech_bin, env, cut, real_time=False)
    status, err = listening.finish()
    assert status == 0, err
    text = normalise(checked(listening.events(), len(cut) / BYTES_PER_SECOND))
    assert "fellow americans ask not what" in text, text
    # One byte more: half a sample.
    listening = Listening(speech_bin, env, cut + b"\x01", real_time=False)
    status, err = listening.finish()
    assert status == 1
    assert err == (f"The audio input ended inside a sample: {len(cut) + 1} bytes are not a whole number of "
                   "2-byte samples.\n").encode()
    assert all(json.loads(line)["type"] != "done" for _, line in listening.lines)


def test_silence_gives_an_empty_text(speech_bin, env):
    silence = bytes(5 * BYTES_PER_SECOND)
    hiss = subprocess.run(["sox", "-n", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-",
                           "synth", "5", "whitenoise", "vol", "0.02"], check=True, capture_output=True).stdout
    for audio in [silence, hiss, b""]:
        listening = Listening(speech_bin, env, audio, real_time=False)
        status, err = listening.finish()
        assert status == 0, err
        assert listening.events() == [{"type": "done", "text": ""}]


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def test_a_host_that_stops_listening_ends_it_at_once(speech_bin, env):
    # The host closes the program's output while its input stays open and
    # nobody speaks (nothing is written): the program ends anyway.
    listening = Listening(speech_bin, env, raw(JFK)[:BYTES_PER_SECOND] + bytes(BYTES_PER_SECOND), real_time=True,
                          close_input=False)
    listening.feeder.join()
    time.sleep(0.5)
    assert not gone(listening.child.pid)
    listening.child.stdout.close()
    closed = time.monotonic()
    listening.child.wait(timeout=5)
    assert time.monotonic() - closed < 5
    listening.child.stdin.close()

    # SIGTERM in the middle of decoding: it ends at once, by the signal.
    listening = Listening(speech_bin, env, raw(JFK) * 6, real_time=False, close_input=False)
    first = listening.child.stdout.readline()
    assert first, listening.child.stderr.read()
    listening.child.send_signal(signal.SIGTERM)
    signalled = time.monotonic()
    assert listening.child.wait(timeout=5) == -signal.SIGTERM
    assert time.monotonic() - signalled < 5
    assert gone(listening.child.pid)
    listening.child.stdin.close()
    listening.feeder.join()


def test_listening_takes_its_share_of_the_cores(speech_bin, env):
    # Three transcriptions hold their slots: listening runs only its share of
    # the threads, as a fourth transcription would.
    slots = []
    try:
        for n in range(3):
            slots.append(os.open(os.path.join(env["VELLANE_SPEECH_ASSETS"], f".running-{n}"), os.O_RDWR | os.O_CREAT, 0o600))
            fcntl.flock(slots[-1], fcntl.LOCK_EX | fcntl.LOCK_NB)
        listening = Listening(speech_bin, env, raw(JFK) * 3, real_time=False)
        most = 0
        while listening.child.poll() is None:
            most = max(most, thread_count(listening.child.pid) or 0)
            time.sleep(0.002)
        status, err = listening.finish()
    finally:
        for fd in slots:
            os.close(fd)
    assert status == 0, err
    assert normalise(listening.events()[-1]["text"]).count("your country") == 6
    share = max(1, min(len(os.sched_getaffinity(0)), 8) // 4)
    # The recogniser's threads (the caller's among them), the model's loader,
    # the input's reader, the collector, the watches of the parent and of the
    # output, and the main thread.
    assert most <= share + 6, (most, share)


def test_two_listens_at_once_are_both_right(speech_bin, env):
    audio = raw(JFK) * 2
    both = [Listening(speech_bin, env, audio, real_time=True) for _ in range(2)]
    for listening in both:
        status, err = listening.finish()
        assert status == 0, err
        assert word_error_rate(" ".join([JFK_TEXT] * 2), listening.events()[-1]["text"]) <= 0.1


@pytest.mark.parametrize("args,status,message", [
    (["listen", "tlh"], 2, b"Locale not supported: tlh\n"),
    (["listen", "en-US", "--rate", "0"], 64, b"The rate must be a whole number of samples a second, from 1 to 1000000: 0\n"),
    (["listen", "en-US", "--format", "s24le"], 64, b"The format must be s16le or f32le: s24le\n"),
    (["listen", "en-US", "--channels", "2"], 64, b"Unknown command.\n"),
    (["listen", "en-US", "--rate", "8"], 1, b"The audio input has a sample rate of 8 Hz, which cannot be converted for transcription.\n"),
])
def test_refusals_come_before_any_audio(speech_bin, env, args, status, message):
    # Standard input stays open: nothing waits for it.
    child = subprocess.Popen([speech_bin, *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    out, err = child.stdout.read(), child.stderr.read()
    child.wait(timeout=30)
    child.stdin.close()
    assert (child.returncode, out, err) == (status, b"", message)


def test_a_locale_not_prepared_is_refused_before_any_audio(speech_bin, tmp_path):
    e = dict(os.environ, VELLANE_SPEECH_ASSETS=str(tmp_path / "store"))
    e.pop("VELLANE_SPEECH_MODEL_SOURCE", None)
    child = subprocess.Popen([speech_bin, "listen", "en-GB"], env=e, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    out, err = child.stdout.read(), child.stderr.read()
    child.wait(timeout=30)
    child.stdin.close()
    assert (child.returncode, out, err) == (1, b"", b"The speech assets for en-GB are not installed.\n")
