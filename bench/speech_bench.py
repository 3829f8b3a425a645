#!/usr/bin/env python3
"""Speech benchmark: word error rate and real-time factor of `transcribe`,
side by side with pocketsphinx's own pocketsphinx_continuous on the same
generated audio (model load included in both, one run per file).

    python3 bench/speech_bench.py [BIN_DIR]
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from speech_audio import corpus, normalise, word_error_rate  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "default", "bin")
SPEECH = os.path.join(BIN, "vellane-apple-speech")


def duration(path):
    out = subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True)
    return float(out.stdout)


def timed(args, env=None):
    start = time.perf_counter()
    out = subprocess.run(args, capture_output=True, text=True, env=env)
    return time.perf_counter() - start, out


def main():
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, VELLANE_SPEECH_ASSETS=os.path.join(folder, "assets"))
        subprocess.run([SPEECH, "prepare", "en-US"], check=True, env=env, capture_output=True)
        items = corpus(folder)
        audio = sum(duration(path) for _, path in items)
        totals = {"transcribe": [0.0, 0.0, 0], "pocketsphinx_continuous": [0.0, 0.0, 0]}
        for sentence, path in items:
            seconds, out = timed([SPEECH, "transcribe", "en-US", path], env)
            import json
            text = json.loads(out.stdout)["value"]
            t = totals["transcribe"]
            t[0] += seconds
            t[1] += word_error_rate(sentence, normalise(text)) * len(sentence.split())
            t[2] += len(sentence.split())

            seconds, out = timed(["pocketsphinx_continuous", "-infile", path, "-logfn", "/dev/null"])
            text = " ".join(line.strip() for line in out.stdout.splitlines() if line.strip())
            t = totals["pocketsphinx_continuous"]
            t[0] += seconds
            t[1] += word_error_rate(sentence, normalise(text)) * len(sentence.split())
            t[2] += len(sentence.split())

        print(f"{len(items)} files, {audio:.1f} s of audio")
        for name, (seconds, errors, words) in totals.items():
            print(f"  {name:24s} WER {errors / words:6.3f}   total {seconds:6.2f} s   real-time factor {seconds / audio:.3f}")
        ours, theirs = totals["transcribe"], totals["pocketsphinx_continuous"]
        print(f"  goals: WER no worse ({ours[1] / ours[2]:.3f} vs {theirs[1] / theirs[2]:.3f}), "
              f"time no slower ({ours[0]:.2f} s vs {theirs[0]:.2f} s)")


if __name__ == "__main__":
    main()
