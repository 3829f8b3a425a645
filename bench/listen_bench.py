#!/usr/bin/env python3
"""Live dictation benchmark: vellane-apple-speech listen fed real recordings
at the pace of speech, in 100 ms pieces, as a microphone gives them, beside
transcribe of the same audio as a file. Every figure is the median of
--repeat runs with the spread beside it.

  dictations       a 27 s and a 57 s dictation (read prose, a pause to think,
                   a public speech): the whole text's delay after the end of
                   the input, the first words' delay after the start of
                   speech, the longest wait between two results while the
                   audio came, and the CPU time of listening against that of
                   transcribing the file
  real voices      every real recording of the tests, listened to and
                   transcribed: word error rates of both
  busy machine     the dictations again with a busy loop per core in another
                   session (--busy)

    cmake --preset bench && cmake --build --preset bench
    python3 bench/listen_bench.py [BIN_DIR] [--repeat N] [--busy]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
sys.path.insert(0, os.path.dirname(__file__))
from speech_audio import (BYTES_PER_SECOND, JFK, JFK_TEXT, POCKETSPHINX_DATA, Listening, normalise, raw,  # noqa: E402
                          real_corpus, word_errors)
from speech_bench import busy_loops, spread, stop_loops  # noqa: E402

READINGS = {
    "0870": "and mister john dashwood had then leisure to consider how much there might be prudently in his power to "
            "do for them",
    "0880": "he was not an ill disposed young man",
    "0890": "unless to be rather cold hearted and rather selfish is to be ill disposed",
    "0920": "had he married a more amiable woman he might have been made still more respectable than he was",
    "0930": "he might even have been made amiable himself",
}


def silence(seconds):
    return bytes(int(seconds * BYTES_PER_SECOND) // 2 * 2)


def reading(name):
    return raw(f"{POCKETSPHINX_DATA}/librivox/sense_and_sensibility_01_austen_64kb-{name}.wav")


def dictations():
    """(name, audio, reference): read sentences with short pauses between
    them, and a longer one with a pause to think before a speech."""
    short = b"".join(reading(n) + silence(0.5) for n in READINGS)
    short_text = " ".join(READINGS.values())
    first = ["0870", "0880", "0890"]
    long = short + silence(2.5) + raw(JFK) + silence(0.6) + b"".join(reading(n) + silence(0.5) for n in first)
    long_text = " ".join([short_text, JFK_TEXT, *(READINGS[n] for n in first)])
    return [("27 s dictation", short, short_text), ("57 s dictation", long, long_text)]


def voiced(audio):
    """For each 10 ms of the audio, whether its level is well above silence."""
    frame = BYTES_PER_SECOND // 100
    out = []
    for at in range(0, len(audio) - frame + 1, frame):
        samples = memoryview(audio[at:at + frame]).cast("h")
        out.append((sum(s * s for s in samples) / len(samples)) ** 0.5 > 600)
    return out


def speaking(frames, start, end):
    """Whether someone speaks through most of [start, end) seconds of the audio."""
    part = frames[int(start * 100):int(end * 100)]
    return bool(part) and sum(part) >= len(part) / 2


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def listen(speech, env, audio, real_time=True):
    """The run's events with when each came, and its CPU seconds."""
    before = children_cpu()
    listening = Listening(speech, env, audio, real_time=real_time)
    status, err = listening.finish()
    if status != 0:
        raise SystemExit(f"listen failed ({status}): {err.decode()}")
    return listening, children_cpu() - before


def transcribe(speech, env, audio, folder):
    path = os.path.join(folder, "audio.wav")
    subprocess.run(["sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-", path], input=audio,
                   check=True)
    before = children_cpu()
    out = subprocess.run([speech, "transcribe", "en-US", path], env=env, capture_output=True, check=True).stdout
    return json.loads(out)["value"], children_cpu() - before


def measure_dictations(speech, env, folder, repeat, label):
    print(label)
    for name, audio, reference in dictations():
        frames = voiced(audio)
        onset = frames.index(True) / 100
        done, first, gaps, ratios, listened, filed = [], [], [], [], [], []
        for _ in range(repeat):
            listening, cpu = listen(speech, env, audio)
            text, file_cpu = transcribe(speech, env, audio, folder)
            times = [(at, json.loads(line)) for at, line in listening.lines]
            done.append(times[-1][0] - listening.input_ended)
            worded = [at for at, e in times if e["type"] != "done" and e["text"]]
            first.append(worded[0] - onset if worded else None)
            # The audio comes at the pace of speech from the start: its time is
            # the time since the start (a result's time less its delay).
            during = [at for at, e in times if e["type"] != "done" and worded and worded[0] <= at <= listening.input_ended]
            gaps.append(max((b - a for a, b in zip(during, during[1:]) if speaking(frames, a, b)), default=None))
            ratios.append(cpu / file_cpu)
            listened.append(word_errors(reference, times[-1][1]["text"]) / len(normalise(reference).split()))
            filed.append(word_errors(reference, text) / len(normalise(reference).split()))
        print(f"  {name}: whole text after the input's end {spread(done, ' s')}, first words after the start of "
              f"speech {spread(first, ' s')}, longest wait between results while someone speaks {spread(gaps, ' s')}")
        print(f"  {'':{len(name)}}  CPU time listening / transcribing the file {spread(ratios, ' x')}; "
              f"WER listening {statistics.median(listened):.3f}, transcribing {statistics.median(filed):.3f}")


def real_voices(speech, env, folder):
    print("real voices: every recording fed at the pace of speech, and transcribed as a file")
    items = real_corpus(folder)
    words = sum(len(normalise(text).split()) for text, _ in items)
    listened = filed = 0
    same = 0
    for text, path in items:
        audio = raw(path)
        listening, _ = listen(speech, env, audio)
        heard = json.loads(listening.lines[-1][1])["text"]
        transcript, _ = transcribe(speech, env, audio, folder)
        listened += word_errors(text, heard)
        filed += word_errors(text, transcript)
        same += heard == transcript
    print(f"  {len(items)} files, {words} words: WER listening {listened / words:.3f}, transcribing {filed / words:.3f}; "
          f"the same text for {same} of {len(items)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench", "bin"))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--busy", action="store_true", help="also with a busy loop per core in another session")
    args = parser.parse_args()
    speech = os.path.join(os.path.abspath(args.bin_dir), "vellane-apple-speech")
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, VELLANE_SPEECH_ASSETS=os.path.join(folder, "assets"))
        env.pop("VELLANE_SPEECH_MODEL_SOURCE", None)
        subprocess.run([speech, "prepare", "en-US"], env=env, check=True, capture_output=True)
        measure_dictations(speech, env, folder, args.repeat, f"dictations, {os.cpu_count()} CPUs, idle")
        real_voices(speech, env, folder)
        if args.busy:
            loops = busy_loops(os.cpu_count(), own_session=True)
            try:
                measure_dictations(speech, env, folder, args.repeat, "dictations with a busy loop per core in another session")
            finally:
                stop_loops(loops)


if __name__ == "__main__":
    main()
