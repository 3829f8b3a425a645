#!/usr/bin/env python3
"""Speech benchmark: word error rate, time / audio length (one run per file,
model load included) and peak resident memory of `transcribe`, side by side
with pocketsphinx's own pocketsphinx_continuous, on real recorded voices and
on flite's voices; then one long file (speech among silence) for the memory
of long audio.

    python3 bench/speech_bench.py [BIN_DIR] [--long-minutes N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from speech_audio import corpus, duration, normalise, real_corpus, word_errors  # noqa: E402


def run(args, env=None):
    """(seconds, peak RSS in MB, stdout) of one child process."""
    start = time.perf_counter()
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"{args[0]} failed with status {child.returncode}")
    return time.perf_counter() - start, usage.ru_maxrss / 1024, out


def ours(speech, env):
    def transcribe(path):
        seconds, rss, out = run([speech, "transcribe", "en-US", path], env)
        return seconds, rss, json.loads(out)["value"]
    return transcribe


def pocketsphinx(folder):
    def transcribe(path):
        # It reads 16 kHz mono only; the conversion is not timed.
        converted = os.path.join(folder, "pocketsphinx-input.wav")
        subprocess.run(["sox", path, "-r", "16000", "-c", "1", "-b", "16", converted], check=True)
        seconds, rss, out = run(["pocketsphinx_continuous", "-infile", converted, "-logfn", "/dev/null"])
        return seconds, rss, " ".join(line.strip() for line in out.splitlines() if line.strip())
    return transcribe


def measure(items, engines):
    audio = sum(duration(path) for _, path in items)
    words = sum(len(normalise(text).split()) for text, _ in items)
    print(f"  {len(items)} files, {audio:.1f} s of audio, {words} words")
    for name, engine in engines.items():
        seconds = errors = peak = 0.0
        for text, path in items:
            s, rss, hypothesis = engine(path)
            seconds += s
            peak = max(peak, rss)
            errors += word_errors(text, hypothesis)
        print(f"  {name:24s} WER {errors / words:6.3f}   time/audio {seconds / audio:6.3f}   peak RSS {peak:6.1f} MB")


def long_file(folder, minutes):
    """Speech every minute among silence, `minutes` long, 16 kHz mono."""
    speech = os.path.join(os.environ.get("VELLANE_WHISPER_SOURCE", os.path.expanduser("~/.cache/vellane/whisper.cpp-1.8.5")),
                          "samples", "jfk.wav")
    path = os.path.join(folder, "long.wav")
    # Each minute: the sample, then silence.
    subprocess.run(["sox", speech, "-r", "16000", "-c", "1", os.path.join(folder, "minute.wav"), "pad", "0",
                    str(60 - duration(speech))], check=True)
    subprocess.run(["sox", *[os.path.join(folder, "minute.wav")] * minutes, path], check=True)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench", "bin"))
    parser.add_argument("--long-minutes", type=int, default=20)
    args = parser.parse_args()
    speech = os.path.join(args.bin_dir, "vellane-apple-speech")

    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, VELLANE_SPEECH_ASSETS=os.path.join(folder, "assets"))
        subprocess.run([speech, "prepare", "en-US"], check=True, env=env, capture_output=True)
        engines = {"vellane-apple-speech": ours(speech, env), "pocketsphinx_continuous": pocketsphinx(folder)}
        print(f"{os.cpu_count()} CPUs")
        print("real recorded voices")
        measure(real_corpus(folder), engines)
        print("flite voices")
        measure(corpus(folder), engines)

        if args.long_minutes > 0:
            path = long_file(folder, args.long_minutes)
            audio = duration(path)
            short_seconds, short_rss, _ = ours(speech, env)(os.path.join(folder, "minute.wav"))
            seconds, rss, text = ours(speech, env)(path)
            decoded = audio * 16000 * 4 / 2**20
            print(f"long audio: {audio / 60:.0f} min ({decoded:.0f} MB decoded at 16 kHz): {seconds:.1f} s, "
                  f"peak RSS {rss:.0f} MB; one minute of it: peak RSS {short_rss:.0f} MB; "
                  f"{len(text.split())} words")


if __name__ == "__main__":
    main()
