"""The speech program on what a desktop host actually hands it: the
recordings a page makes with MediaRecorder in Chromium, a WAV file whose
writer never finished it, one-word answers, and files it does not read."""
import json
import pathlib
import subprocess
from concurrent.futures import ThreadPoolExecutor

from speech_audio import ALSA_SOUNDS, POCKETSPHINX_DATA, word_error_rate
from test_speech_hostile import JFK, JFK_TEXT, env  # noqa: F401 (env is a fixture: a prepared store)

HERE = pathlib.Path(__file__).resolve().parent


def transcribe(speech_bin, env, path):
    result = subprocess.run([speech_bin, "transcribe", "en-US", str(path)], env=env, capture_output=True, timeout=300)
    assert result.returncode == 0, (path, result.stderr)
    return json.loads(result.stdout)["value"]


def test_every_kind_of_recording_chromium_makes_is_transcribed(speech_bin, env, tmp_path):
    # JFK's 11 s through a fake microphone, recorded at once in every audio
    # type the browser offers, whole and in one-second pieces.
    listed = subprocess.run(["node", str(HERE / "record_in_chromium.mjs"), JFK, "12", str(tmp_path)],
                            capture_output=True, text=True, timeout=240, cwd=HERE)
    assert listed.returncode == 0, listed.stderr
    recordings = json.loads(listed.stdout)
    offered = {r["mimeType"] for r in recordings}
    assert {"audio/webm;codecs=opus", "audio/webm;codecs=pcm", "audio/mp4;codecs=opus"} <= offered, offered
    with ThreadPoolExecutor(3) as pool:
        transcripts = list(pool.map(lambda r: transcribe(speech_bin, env, r["file"]), recordings))
    wrong = [(r["mimeType"], r["sliced"], text) for r, text in zip(recordings, transcripts)
             if word_error_rate(JFK_TEXT, text) > 0.1]
    assert not wrong, wrong

    # The same recording with its codec named as AAC: what the file is and
    # what is read, not that the format is not recognised.
    mp4 = next(r["file"] for r in recordings if r["mimeType"] == "audio/mp4;codecs=opus" and not r["sliced"])
    data = bytearray(pathlib.Path(mp4).read_bytes())
    at = data.index(b"Opus")
    data[at:at + 4] = b"mp4a"
    aac = tmp_path / "aac.m4a"
    aac.write_bytes(data)
    refused = subprocess.run([speech_bin, "transcribe", "en-US", str(aac)], env=env, capture_output=True, text=True)
    assert refused.returncode == 1 and refused.stdout == ""
    assert refused.stderr.startswith(f"The audio file {aac} could not be opened: it is an MP4 file with AAC audio, "
                                     "which this program does not read. This program reads WAV, "), refused.stderr
    assert "WebM and Matroska (Opus or PCM), MP4 (Opus)" in refused.stderr


def test_a_wav_whose_writer_never_finished_it_is_read_to_its_end(speech_bin, env, tmp_path):
    # A recorder killed before it went back to fill in the sizes: both 0.
    data = bytearray(pathlib.Path(JFK).read_bytes())
    data[4:8] = bytes(4)
    at = data.index(b"data")
    data[at + 4:at + 8] = bytes(4)
    unfinished = tmp_path / "unfinished.wav"
    unfinished.write_bytes(data)
    assert word_error_rate(JFK_TEXT, transcribe(speech_bin, env, unfinished)) <= 0.1


def test_one_word_answers_are_heard(speech_bin, env, tmp_path):
    # What a user says to an agent's question, spoken (the slower "stop" is
    # shorter than a stretch of speech must be in a long recording) and cut
    # from real recordings.
    words = []
    for word, rate in [("no", 175), ("yes", 175), ("go", 175), ("stop", 175), ("stop", 200)]:
        path = tmp_path / f"{word}-{rate}.wav"
        subprocess.run(["espeak-ng", "-s", str(rate), "-w", str(path), word], check=True)
        words.append((word, path))
    for word, source, start, length in [("five", f"{POCKETSPHINX_DATA}/cards/004.wav", 0.25, 0.55),
                                        ("front", f"{ALSA_SOUNDS}/Front_Center.wav", 0, 0.55),
                                        ("country", JFK, 9.9, 1.0)]:
        path = tmp_path / f"{word}.wav"
        subprocess.run(["sox", source, str(path), "trim", str(start), str(length)], check=True)
        words.append((word, path))
    heard = {str(path): transcribe(speech_bin, env, path) for _, path in words}
    missed = [(word, heard[str(path)]) for word, path in words if word_error_rate(word, heard[str(path)]) > 0]
    assert not missed, missed
