import json
import os
import shutil
import subprocess

import pytest

from release_version import VERSION
from speech_audio import (SENTENCES, convert, corpus, duration, joined_recording, normalise, real_corpus, speak,
                          word_error_rate, word_errors)


def run(binary, *args, env=None, cwd=None):
    return subprocess.run([binary, *args], capture_output=True, timeout=300, env=env, cwd=cwd)


def value_of(result):
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    assert not result.stdout.endswith(b"\n")
    obj = json.loads(result.stdout)
    assert list(obj) == ["value"]
    return obj["value"]


def peak_rss_mb(args, env):
    """Peak resident memory of one run, and its output."""
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out = child.stdout.read()
    child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return usage.ru_maxrss / 1024, json.loads(out)["value"]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    return str(tmp_path_factory.mktemp("assets"))


@pytest.fixture(scope="module")
def env(store):
    e = dict(os.environ)
    e["VELLANE_SPEECH_ASSETS"] = store
    e.pop("VELLANE_SPEECH_MODEL_SOURCE", None)  # the models shipped beside the program
    return e


@pytest.fixture(scope="module")
def prepared(speech_bin, env, tmp_path_factory):
    # Before prepare the model is not in the store: transcription fails.
    probe = str(tmp_path_factory.mktemp("probe") / "probe.wav")
    speak("hello", "slt", probe)
    result = run(speech_bin, "transcribe", "en-US", probe, env=env)
    assert result.returncode == 1 and result.stdout == b""
    assert b"not installed" in result.stderr

    assert value_of(run(speech_bin, "prepare", "en_us", env=env)) == "en-US"
    return env


def test_available_and_prepare_forms(speech_bin, prepared):
    locales = value_of(run(speech_bin, "available", env=prepared)).split(",")
    assert locales == sorted(locales) and len(set(locales)) == len(locales)
    assert {"en-US", "en-GB", "en-AU", "fr-FR", "de-DE", "ja-JP", "zh-CN"} <= set(locales)
    for form in ["en-US", "en-us", "en_US", "en"]:
        assert value_of(run(speech_bin, "prepare", form, env=prepared)) == "en-US"
    assert value_of(run(speech_bin, "prepare", "en_GB", env=prepared)) == "en-GB"
    for unsupported in ["tlh", "xx-YY", "und"]:
        result = run(speech_bin, "prepare", unsupported, env=prepared)
        assert (result.returncode, result.stdout, result.stderr) == (2, b"", f"Locale not supported: {unsupported}\n".encode())


def transcribe_all(speech_bin, env, items, locale="en-US"):
    errors = words = 0
    for reference, path in items:
        transcript = value_of(run(speech_bin, "transcribe", locale, path, env=env))
        errors += word_errors(reference, transcript)
        words += len(normalise(reference).split())
    return errors / words


def test_transcribes_real_recorded_voices(speech_bin, prepared, tmp_path):
    # Read prose, commands, card names, channel names and a public speech.
    assert transcribe_all(speech_bin, prepared, real_corpus(str(tmp_path))) <= 0.08


def test_transcribes_generated_speech(speech_bin, prepared, tmp_path):
    assert transcribe_all(speech_bin, prepared, corpus(str(tmp_path))) <= 0.1


@pytest.mark.parametrize(
    "target,sox_args",
    [
        ("f.flac", ["-r", "44100", "-c", "2"]),
        ("f.ogg", ["-r", "22050"]),
        ("f.aiff", ["-r", "48000"]),
        ("f.wav", ["-b", "32", "-e", "floating-point"]),
        ("f8k.wav", ["-r", "8000"]),
    ],
)
def test_other_formats_and_rates(speech_bin, prepared, tmp_path, target, sox_args):
    source = str(tmp_path / "source.wav")
    speak(SENTENCES[0], "slt", source)
    converted = str(tmp_path / target)
    convert(source, converted, *sox_args)
    transcript = value_of(run(speech_bin, "transcribe", "en-US", converted, env=prepared))
    assert word_error_rate(SENTENCES[0], transcript) <= 0.2, transcript


def test_stereo_with_speech_on_one_channel_and_hiss_on_the_other_is_heard_through_the_speech(speech_bin, prepared,
                                                                                           tmp_path):
    # Two real readings, each beside a channel of steady noise, left and right.
    items = [item for item in real_corpus(str(tmp_path)) if "librivox" in item[1] or "jfk" in item[1]]
    stereo = []
    for n, (text, path) in enumerate(items):
        speech, hiss, both = (str(tmp_path / f"{name}{n}.wav") for name in ("speech", "hiss", "both"))
        subprocess.run(["sox", path, "-r", "16000", "-c", "1", speech], check=True)
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", hiss, "synth", str(duration(speech)), "whitenoise",
                        "vol", "0.3"], check=True)
        subprocess.run(["sox", "-M", *((speech, hiss) if n % 2 else (hiss, speech)), both], check=True)
        stereo.append((text, both))
    clean = transcribe_all(speech_bin, prepared, items)
    assert transcribe_all(speech_bin, prepared, stereo) <= clean + 0.01


def test_audio_without_speech_gives_an_empty_transcript(speech_bin, prepared, tmp_path):
    # The model family makes up "Thank you." or "(music)" for such audio.
    sounds = {
        "silence": ["trim", "0", "5"],
        "long-silence": ["trim", "0", "45"],
        "white-noise": ["synth", "5", "whitenoise", "vol", "0.3"],
        "pink-noise": ["synth", "8", "pinknoise", "vol", "0.5"],
        "faint-noise": ["synth", "5", "whitenoise", "vol", "0.01"],
        "tone": ["synth", "4", "sine", "440", "vol", "0.5"],
        "empty": ["trim", "0", "0"],
    }
    paths = [os.path.join("/usr/share/sounds/alsa", "Noise.wav")]  # recorded noise
    for name, effect in sounds.items():
        path = str(tmp_path / f"{name}.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-b", "16", "-c", "1", path, *effect], check=True)
        paths.append(path)
    for path in paths:
        assert value_of(run(speech_bin, "transcribe", "en-US", path, env=prepared)) == "", path


def test_missing_and_unreadable_files(speech_bin, prepared, tmp_path):
    result = run(speech_bin, "transcribe", "en-US", str(tmp_path / "missing.wav"), env=prepared)
    assert result.returncode == 1 and result.stdout == b""
    assert b"No such file" in result.stderr and result.stderr.endswith(b"\n")
    not_audio = tmp_path / "text.wav"
    not_audio.write_text("not audio at all")
    result = run(speech_bin, "transcribe", "en-US", str(not_audio), env=prepared)
    assert result.returncode == 1 and result.stdout == b"" and result.stderr


def test_relative_paths_are_taken_from_the_current_directory(speech_bin, prepared, tmp_path):
    speak(SENTENCES[1], "slt", str(tmp_path / "rel.wav"))
    result = run(speech_bin, "transcribe", "en-US", "rel.wav", env=prepared, cwd=tmp_path)
    assert word_error_rate(SENTENCES[1], value_of(result)) <= 0.2


def test_a_damaged_model_counts_as_not_installed(speech_bin, tmp_path):
    # The store links a model to its source on the same file system, so that
    # it is on the disk once: damage to one is damage to both, and the
    # damaged model is installed again once the source is whole again. (A
    # private copy of the sources: the build's own are shared by every test.)
    shipped = os.path.join(os.path.dirname(speech_bin), "..", "share", "vellane-speech", "models")
    source = tmp_path / "source"
    source.mkdir()
    for name in ("ggml-tiny.en.bin", "ggml-silero-v6.2.0.bin"):
        shutil.copy(os.path.join(shipped, name), source)
    e = dict(os.environ, VELLANE_SPEECH_ASSETS=str(tmp_path / "store"), VELLANE_SPEECH_MODEL_SOURCE=str(source))
    assert value_of(run(speech_bin, "prepare", "en-GB", env=e)) == "en-GB"
    model = tmp_path / "store" / "ggml-tiny.en.bin"
    assert model.stat().st_ino == (source / "ggml-tiny.en.bin").stat().st_ino
    size = model.stat().st_size
    speech = str(tmp_path / "speech.wav")
    speak(SENTENCES[2], "slt", speech)

    def flip_a_byte():
        with open(model, "r+b") as f:
            f.seek(size // 2)
            byte = f.read(1)
            f.seek(size // 2)
            f.write(bytes([byte[0] ^ 0x40]))

    # A model of the wrong size is not there at all; one of the right size is
    # proven by its hash.
    for damage, transcribed, prepared in [(lambda: os.truncate(model, size - 1000), b"no usable speech models", b"no usable"),
                                          (flip_a_byte, b"not installed", b"is damaged")]:
        damage()
        result = run(speech_bin, "transcribe", "en-GB", speech, env=e)
        assert result.returncode in (1, 3) and transcribed in result.stderr.lower(), result.stderr
        result = run(speech_bin, "prepare", "en-GB", env=e)
        assert result.returncode in (1, 3) and prepared in result.stderr.lower(), result.stderr
        (source / "ggml-tiny.en.bin").unlink()
        shutil.copy(os.path.join(shipped, "ggml-tiny.en.bin"), source)
        assert value_of(run(speech_bin, "prepare", "en-GB", env=e)) == "en-GB"  # installs it again
        assert word_error_rate(SENTENCES[2], value_of(run(speech_bin, "transcribe", "en-GB", speech, env=e))) <= 0.2
    models = [name for name in os.listdir(tmp_path / "store") if not name.startswith(".")]  # stamps are dot files
    assert sorted(models) == ["ggml-silero-v6.2.0.bin", "ggml-tiny.en.bin"]


def test_other_languages_run_on_the_multilingual_model(speech_bin, env, tmp_path):
    e = dict(env, VELLANE_SPEECH_ASSETS=str(tmp_path / "store"))
    assert value_of(run(speech_bin, "prepare", "de", env=e)) == "de-DE"
    assert "ggml-base.bin" in os.listdir(tmp_path / "store")
    path = str(tmp_path / "de.wav")
    sentence = "Guten Morgen, wie geht es Ihnen heute?"
    subprocess.run(["espeak-ng", "-v", "de", "-w", path, sentence], check=True)
    transcript = value_of(run(speech_bin, "transcribe", "de-DE", path, env=e))
    assert word_error_rate(sentence, transcript) <= 0.4, transcript
    # The English model is not installed by preparing German.
    result = run(speech_bin, "transcribe", "en-US", path, env=e)
    assert result.returncode == 1 and b"not installed" in result.stderr


def test_regional_tags_of_a_served_language_prepare(speech_bin, env, tmp_path):
    e = dict(env, VELLANE_SPEECH_ASSETS=str(tmp_path / "store"))
    for asked, prepared in [("es-MX", "es-MX"), ("es_US", "es-US"), ("fr-CA", "fr-CA"), ("pt-PT", "pt-PT"),
                            ("de-AT", "de-AT"), ("de-CH", "de-CH"), ("zh-TW", "zh-TW"), ("zh-Hant-TW", "zh-Hant-TW"),
                            ("sr-Latn", "sr-Latn"), ("nb", "nb-NO"), ("nb-NO", "nb-NO"), ("fil", "fil-PH"),
                            ("en-US-u-ca-gregory", "en-US"), ("de-DE-u-co-phonebk", "de-DE")]:
        assert value_of(run(speech_bin, "prepare", asked, env=e)) == prepared, asked
    path = str(tmp_path / "de.wav")
    sentence = "Guten Morgen, wie geht es Ihnen heute?"
    subprocess.run(["espeak-ng", "-v", "de", "-w", path, sentence], check=True)
    assert word_error_rate(sentence, value_of(run(speech_bin, "transcribe", "de-CH", path, env=e))) <= 0.4


def test_speech_across_window_edges_is_all_there(speech_bin, prepared, tmp_path):
    # Four minutes of real speech whose utterances fall at every place of
    # the recogniser's windows, the ends included.
    repetitions = 6
    path, phrases = joined_recording(str(tmp_path), repetitions)
    text = normalise(value_of(run(speech_bin, "transcribe", "en-US", path, env=prepared)))
    assert {phrase: text.count(phrase) for phrase in phrases} == {phrase: repetitions for phrase in phrases}, text


def test_memory_stays_flat_however_long_the_recording(speech_bin, prepared, tmp_path):
    # Twenty minutes: a spoken sentence at the start of every minute.
    jfk = real_corpus(str(tmp_path))[-1][1]
    minute = str(tmp_path / "minute.wav")
    subprocess.run(["sox", jfk, "-r", "16000", "-c", "1", minute, "pad", "0", str(60 - duration(jfk))], check=True)
    long = str(tmp_path / "long.wav")
    subprocess.run(["sox", *[minute] * 20, long], check=True)

    one_minute_rss, _ = peak_rss_mb([speech_bin, "transcribe", "en-US", minute], prepared)
    twenty_minutes_rss, text = peak_rss_mb([speech_bin, "transcribe", "en-US", long], prepared)
    if not os.environ.get("VELLANE_SANITIZE"):  # a sanitizer's quarantine holds freed memory
        # The decoded twenty minutes alone would be 73 MB.
        assert twenty_minutes_rss - one_minute_rss < 20, (one_minute_rss, twenty_minutes_rss)
    assert normalise(text).count("ask not what your country can do for you") == 20, text


def test_unavailable_without_any_model(speech_bin, tmp_path):
    e = dict(os.environ)
    e["VELLANE_SPEECH_ASSETS"] = str(tmp_path / "empty-store")
    e["VELLANE_SPEECH_MODEL_SOURCE"] = str(tmp_path / "no-sources")
    for args in (["available"], ["prepare", "en-US"], ["transcribe", "en-US", "/nonexistent.wav"]):
        result = run(speech_bin, *args, env=e)
        # The system's message, then what was looked for and where.
        assert (result.returncode, result.stdout) == (3, b"")
        assert result.stderr.startswith(b"Speech transcription is not available. No usable speech models were found in ")
        assert str(tmp_path / "no-sources").encode() in result.stderr and result.stderr.count(b"\n") == 1
        assert result.stderr.endswith(b" (named by VELLANE_SPEECH_MODEL_SOURCE).\n"), result.stderr
    # The program elsewhere, without its models beside it, and no variable:
    # the message says what the variable is for, not that it named a folder.
    moved = tmp_path / "bin" / "vellane-apple-speech"
    moved.parent.mkdir()
    shutil.copy(speech_bin, moved)
    del e["VELLANE_SPEECH_MODEL_SOURCE"]
    result = run(str(moved), "available", env=e)
    assert result.returncode == 3
    assert result.stderr.endswith(b" (VELLANE_SPEECH_MODEL_SOURCE can name another folder of the models).\n"), result.stderr


def test_a_copy_of_the_models_elsewhere_serves_as_source(speech_bin, tmp_path):
    # Installed programs find the models in share/ beside bin/; the variable
    # points anywhere else. A source without the voice activity model is no source.
    shipped = os.path.join(os.path.dirname(speech_bin), "..", "share", "vellane-speech", "models")
    source = tmp_path / "source"
    source.mkdir()
    shutil.copy(os.path.join(shipped, "ggml-tiny.en.bin"), source)
    e = dict(os.environ, VELLANE_SPEECH_ASSETS=str(tmp_path / "store"), VELLANE_SPEECH_MODEL_SOURCE=str(source))
    assert run(speech_bin, "available", env=e).returncode == 3
    shutil.copy(os.path.join(shipped, "ggml-silero-v6.2.0.bin"), source)
    assert value_of(run(speech_bin, "available", env=e)).split(",") == [
        "en-AU", "en-CA", "en-GB", "en-IE", "en-IN", "en-NZ", "en-SG", "en-US", "en-ZA"]
    assert value_of(run(speech_bin, "prepare", "en-IN", env=e)) == "en-IN"
    # The English models alone (the release's English archive): another
    # language is not supported, and the message names the archive to add.
    result = run(speech_bin, "prepare", "de", env=e)
    assert result.returncode == 2 and result.stdout == b""
    assert result.stderr.decode() == (f"Locale not supported: de (its speech model ggml-base.bin is in the release's "
                                      f"vellane-speech-models-multilingual-{VERSION}.tar, not among the models in {source})\n")
    result = run(speech_bin, "prepare", "xx-YY", env=e)
    assert (result.returncode, result.stderr) == (2, b"Locale not supported: xx-YY\n")
