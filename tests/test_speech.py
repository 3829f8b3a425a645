import json
import os
import subprocess

import pytest

from speech_audio import SENTENCES, convert, corpus, normalise, speak, word_error_rate


def run(binary, *args, env=None):
    return subprocess.run([binary, *args], capture_output=True, timeout=120, env=env)


def value_of(result):
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    assert not result.stdout.endswith(b"\n")
    obj = json.loads(result.stdout)
    assert list(obj) == ["value"]
    return obj["value"]


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    e = dict(os.environ)
    e["VELLANE_SPEECH_ASSETS"] = str(tmp_path_factory.mktemp("assets"))
    e.pop("VELLANE_SPEECH_MODEL_SOURCE", None)
    return e


@pytest.fixture(scope="module")
def prepared(speech_bin, env):
    # Before prepare the model is not in the store: transcription fails.
    folder = os.path.dirname(env["VELLANE_SPEECH_ASSETS"])
    probe = os.path.join(folder, "probe.wav")
    speak("hello", "slt", probe)
    result = run(speech_bin, "transcribe", "en-US", probe, env=env)
    assert result.returncode == 1 and result.stdout == b""
    assert b"not installed" in result.stderr

    assert value_of(run(speech_bin, "prepare", "en_us", env=env)) == "en-US"
    return env


def test_available_and_prepare_forms(speech_bin, prepared):
    assert value_of(run(speech_bin, "available", env=prepared)) == "en-US"
    for form in ["en-US", "en-us", "en_US", "en"]:
        assert value_of(run(speech_bin, "prepare", form, env=prepared)) == "en-US"
    result = run(speech_bin, "prepare", "fr-FR", env=prepared)
    assert (result.returncode, result.stdout, result.stderr) == (2, b"", b"Locale not supported: fr-FR\n")


def test_transcribes_generated_speech(speech_bin, prepared, tmp_path):
    rates = []
    for sentence, path in corpus(str(tmp_path)):
        transcript = value_of(run(speech_bin, "transcribe", "en-US", path, env=prepared))
        rate = word_error_rate(sentence, normalise(transcript))
        assert rate <= 0.5, (path, transcript)
        rates.append(rate)
    assert sum(rates) / len(rates) <= 0.15, rates


@pytest.mark.parametrize(
    "target,sox_args",
    [("f.flac", ["-r", "44100", "-c", "2"]), ("f.ogg", ["-r", "22050"]), ("f.aiff", ["-r", "48000"]), ("f.wav", ["-b", "32", "-e", "floating-point"])],
)
def test_other_formats_and_rates(speech_bin, prepared, tmp_path, target, sox_args):
    source = str(tmp_path / "source.wav")
    speak(SENTENCES[0], "slt", source)
    converted = str(tmp_path / target)
    convert(source, converted, *sox_args)
    transcript = value_of(run(speech_bin, "transcribe", "en-US", converted, env=prepared))
    assert word_error_rate(SENTENCES[0], transcript) <= 0.2, transcript


def test_silence_and_missing_files(speech_bin, prepared, tmp_path):
    silent = str(tmp_path / "silent.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-b", "16", "-c", "1", silent, "trim", "0", "2"], check=True)
    assert value_of(run(speech_bin, "transcribe", "en-US", silent, env=prepared)) == ""
    empty = str(tmp_path / "empty.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-b", "16", "-c", "1", empty, "trim", "0", "0"], check=True)
    assert value_of(run(speech_bin, "transcribe", "en-US", empty, env=prepared)) == ""

    result = run(speech_bin, "transcribe", "en-US", str(tmp_path / "missing.wav"), env=prepared)
    assert result.returncode == 1 and result.stdout == b""
    assert b"No such file" in result.stderr and result.stderr.endswith(b"\n")
    not_audio = tmp_path / "text.wav"
    not_audio.write_text("not audio at all")
    result = run(speech_bin, "transcribe", "en-US", str(not_audio), env=prepared)
    assert result.returncode == 1 and result.stdout == b"" and result.stderr


def test_relative_paths_are_taken_from_the_current_directory(speech_bin, prepared, tmp_path):
    speak(SENTENCES[1], "slt", str(tmp_path / "rel.wav"))
    result = subprocess.run([speech_bin, "transcribe", "en-US", "rel.wav"], capture_output=True, cwd=tmp_path, env=prepared)
    assert word_error_rate(SENTENCES[1], value_of(result)) <= 0.2


def test_unavailable_without_any_model(speech_bin, tmp_path):
    e = dict(os.environ)
    e["VELLANE_SPEECH_ASSETS"] = str(tmp_path / "empty-store")
    e["VELLANE_SPEECH_MODEL_SOURCE"] = str(tmp_path / "no-sources")
    for args in (["available"], ["prepare", "en-US"], ["transcribe", "en-US", "/nonexistent.wav"]):
        result = run(speech_bin, *args, env=e)
        assert (result.returncode, result.stdout, result.stderr) == (3, b"", b"Speech transcription is not available.\n")
