#!/usr/bin/env python3
"""Speech benchmark: the speech program side by side with whisper.cpp's own
whisper-cli (same pinned sources, same model, beam search of 5, timestamps,
the same voice detection, built with the same settings but without our patch) and pocketsphinx's
pocketsphinx_continuous. Every figure is the median of --repeat runs, with
the spread (lowest to highest) beside it; runs of the programs compared are
interleaved.

  real and generated voices   word error rate and time / audio (start-up included)
  first byte                  time from start to the first byte of output, 5 s recording
  dense long recording        a LibriVox reading and a public speech joined 40 times
  busy machine                a 30 s recording idle and with a busy loop per core, in another
                              session (a build in another terminal) and in this one
  concurrent                  four transcriptions of a 60 s file at once vs one alone
  memory                      peak resident memory for 1 minute, 2 hours (and 10 hours)

    cmake --preset bench && cmake --build --preset bench
    python3 bench/speech_bench.py [BIN_DIR] [--repeat N] [--ten-hours] [--portable build/linux-x64/bin]

With --portable, the real voices are also transcribed by the self-contained
build's program (what ships), on its own CPU path and on its x86-64-v2 one
(VELLANE_SPEECH_CPU=baseline), each as a ratio to the program of BIN_DIR.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from speech_audio import (WHISPER_SOURCE, corpus, duration, joined_recording, normalise, real_corpus,  # noqa: E402
                          word_errors)

MODEL = os.path.expanduser("~/.cache/vellane/speech-models/ggml-tiny.en.bin")
JFK = f"{WHISPER_SOURCE}/samples/jfk.wav"
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"


def run(args, env=None, timeout=None):
    """(seconds, peak RSS in MB, stdout) of one child process; no seconds
    when it was stopped at the timeout."""
    start = time.perf_counter()
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    watchdog = threading.Timer(timeout, child.kill) if timeout else None
    if watchdog:
        watchdog.start()
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    if watchdog:
        watchdog.cancel()
        if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL:
            return None, usage.ru_maxrss / 1024, ""
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{args[0]} failed with status {os.waitstatus_to_exitcode(status)}")
    return seconds, usage.ru_maxrss / 1024, out


class Engine:
    def __init__(self, name, command, text_of):
        self.name, self.command, self.text_of = name, command, text_of

    def __call__(self, path, env=None, timeout=None):
        seconds, rss, out = run(self.command(path), env, timeout)
        return seconds, rss, self.text_of(out) if seconds is not None else ""


def ours(speech, env, name="vellane-apple-speech", prefix=()):
    return Engine(name, lambda path: [*prefix, speech, "transcribe", "en-US", path], lambda out: json.loads(out)["value"])


VAD_MODEL = os.path.expanduser("~/.cache/vellane/speech-models/ggml-silero-v6.2.0.bin")


def whisper_cli(cli, threads):
    # Like for like: timestamps stay on, as the speech program decodes with
    # them, and the same voice detection runs first with the speech
    # program's settings (Silero, 200 ms of padding, stretches up to 24 s).
    return Engine(f"whisper-cli -t {threads}", lambda path: [cli, "-m", MODEL, "-f", path, "-l", "en", "-bs", "5",
                                                              "-t", str(threads), "-np", "--vad", "-vm", VAD_MODEL,
                                                              "-vp", "200", "-vmsd", "24"],
                  lambda out: " ".join(line.split("]", 1)[-1].strip() for line in out.splitlines() if line.strip()))


def pocketsphinx(folder):
    def command(path):
        # It reads 16 kHz mono only; the conversion (sox) is part of its time.
        converted = os.path.join(folder, "pocketsphinx-input.wav")
        return ["sh", "-c", 'sox "$0" -r 16000 -c 1 -b 16 "$1" && exec pocketsphinx_continuous -infile "$1" -logfn /dev/null',
                path, converted]
    return Engine("pocketsphinx", command, lambda out: " ".join(line.strip() for line in out.splitlines() if line.strip()))


def spread(values, unit=""):
    values = [v for v in values if v is not None]
    return f"{statistics.median(values):7.3f}{unit} ({min(values):.3f}-{max(values):.3f})"


def measure(items, engines, env, repeat):
    audio = sum(duration(path) for _, path in items)
    words = sum(len(normalise(text).split()) for text, _ in items)
    print(f"  {len(items)} files, {audio:.1f} s of audio, {words} words")
    totals = {e.name: [] for e in engines}
    wer = {}
    peak = {e.name: 0.0 for e in engines}
    for _ in range(repeat):
        for engine in engines:
            seconds = errors = 0.0
            for text, path in items:
                s, rss, hypothesis = engine(path, env)
                seconds += s
                peak[engine.name] = max(peak[engine.name], rss)
                errors += word_errors(text, hypothesis)
            totals[engine.name].append(seconds / audio)
            wer[engine.name] = errors / words
    for engine in engines:
        print(f"  {engine.name:24s} WER {wer[engine.name]:6.3f}   time/audio {spread(totals[engine.name])}   "
              f"peak RSS {peak[engine.name]:6.1f} MB")
    return {name: statistics.median(values) for name, values in totals.items()}


def first_byte(speech, env, path, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        child = subprocess.Popen([speech, "transcribe", "en-US", path], stdout=subprocess.PIPE, env=env)
        child.stdout.read(1)
        times.append(time.perf_counter() - start)
        child.communicate()
    print(f"first byte of output, {duration(path):.1f} s recording: {spread(times, ' s')}")


def busy_loops(count, own_session):
    """`count` busy loops, all in one session of their own (as a build in
    another terminal) or in this one."""
    if not own_session:
        return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]
    script = f"for i in $(seq {count}); do (while :; do :; done) & done; wait"
    return [subprocess.Popen(["sh", "-c", script], start_new_session=True)]


def stop_loops(loops):
    for loop in loops:
        if os.getpgid(loop.pid) == loop.pid:  # a session of its own: its loops go with it
            os.killpg(loop.pid, signal.SIGKILL)
        else:
            loop.kill()
        loop.wait()


def autogroups():
    try:
        with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
            return f.read().strip() == "1"
    except OSError:
        return False


def busy_machine(engines, env, path, repeat, timeout):
    """Idle, then with one busy loop per core in a session of its own (a
    build in another terminal), then in this session: each loaded run beside
    an idle one, the ratios as medians with their spread, and what a fair
    share of the CPUs allows. With the kernel's autogroups each session gets
    an equal share, so another session's loops leave the program half the
    machine; loops in its own session share the CPUs with its threads one
    for one."""
    cpus = os.cpu_count()
    grouped = autogroups()
    cases = {"another session": True, "this session": False}
    print(f"busy machine: {duration(path):.0f} s recording, idle and with a busy loop per core ({cpus}); "
          f"autogroups {'on' if grouped else 'off'}; a fair share of the CPUs allows 2.0 x idle either way")
    for engine in engines:
        idle, loaded = [], {case: [] for case in cases}
        for _ in range(repeat):
            idle.append(engine(path, env)[0])
            for case, own_session in cases.items():
                loops = busy_loops(cpus, own_session)
                time.sleep(0.5)
                try:
                    loaded[case].append(engine(path, env, timeout)[0])
                finally:
                    stop_loops(loops)
        base = statistics.median(idle)
        shown = []
        for case, times in loaded.items():
            done = [t / base for t in times if t is not None]
            late = len(times) - len(done)
            shown.append(f"loops in {case} / idle {spread(done)}" +
                         (f" ({late} past {timeout} s)" if late else "") if done else f"loops in {case}: > {timeout} s")
        print(f"  {engine.name:24s} idle {spread(idle, ' s')}   " + "   ".join(shown))


def concurrent(engines, env, path, repeat, timeout):
    """Four transcriptions started at once: the time they all take against
    one alone, and how evenly they share (the last to finish over the first)."""
    print(f"concurrent: four transcriptions of a {duration(path):.0f} s recording at once vs one alone")
    for engine in engines:
        one, four, evenness = [], [], []
        for _ in range(repeat):
            one.append(engine(path, env)[0])
            start = time.perf_counter()
            command = engine.command(path)
            children = [subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
                        for _ in range(4)]
            finished = {}
            while len(finished) < len(children) and time.perf_counter() - start < timeout:
                for child in children:
                    if child not in finished and child.poll() is not None:
                        finished[child] = time.perf_counter() - start
                time.sleep(0.01)
            for child in children:
                if child not in finished:
                    child.kill()
                child.wait()
            if len(finished) == len(children):
                four.append(max(finished.values()))
                evenness.append(max(finished.values()) / min(finished.values()))
            else:
                four.append(None)
        done = [f for f in four if f is not None]
        ratio = f"{statistics.median(done) / statistics.median(one):5.2f}" if done else f">{timeout / statistics.median(one):.0f}"
        print(f"  {engine.name:24s} one {spread(one, ' s')}   four {spread(four, ' s') if done else f'> {timeout} s'}   "
              f"four / one {ratio}   last / first to finish {spread(evenness) if evenness else '-'}")


def under_load(folder, engines, env, args):
    recording30 = os.path.join(folder, "r30.wav")
    recording60 = os.path.join(folder, "r60.wav")
    librivox = sorted(os.path.join(LIBRIVOX, n) for n in os.listdir(LIBRIVOX) if n.endswith(".wav"))
    subprocess.run(["sox", *librivox, JFK, recording30, "rate", "16000", "trim", "0", "30"], check=True)
    subprocess.run(["sox", *librivox, JFK, JFK, *librivox, recording60, "rate", "16000", "trim", "0", "60"], check=True)
    busy_machine(engines, env, recording30, args.repeat, args.timeout)
    concurrent(engines, env, recording60, args.repeat, args.timeout)


def memory(engine, env, folder, hours):
    """Peak RSS for recordings of a spoken sentence every minute."""
    minute = os.path.join(folder, "minute.wav")
    subprocess.run(["sox", JFK, "-r", "16000", "-c", "1", minute, "pad", "0", str(60 - duration(JFK))], check=True)
    for length in hours:
        minutes = max(1, round(length * 60))
        path = minute
        if minutes > 1:
            hour = os.path.join(folder, "hour.wav")
            if not os.path.exists(hour):
                subprocess.run(["sox", *[minute] * 60, hour], check=True)
            path = os.path.join(folder, f"{minutes}min.wav")
            subprocess.run(["sox", *[hour] * (minutes // 60), path], check=True)
        seconds, rss, text = engine(path, env)
        found = normalise(text).count("ask not what your country can do for you")
        print(f"  {minutes / 60:5.2f} h: peak RSS {rss:6.1f} MB, {seconds:7.1f} s, the sentence found {found} of {minutes} times")
        if path != minute:
            os.remove(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench", "bin"))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--ten-hours", action="store_true", help="also measure the memory of a 10-hour recording")
    parser.add_argument("--timeout", type=float, default=120, help="seconds before a loaded run counts as not finished")
    parser.add_argument("--portable", metavar="BIN_DIR", help="the self-contained build's programs, compared on real voices")
    parser.add_argument("--real-voices-only", action="store_true", help="stop after the real recorded voices")
    parser.add_argument("--load-only", action="store_true", help="only the busy machine and the concurrent runs")
    args = parser.parse_args()
    speech = os.path.join(args.bin_dir, "vellane-apple-speech")
    cli = os.path.join(args.bin_dir, "whisper-cli")

    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, VELLANE_SPEECH_ASSETS=os.path.join(folder, "assets"))
        subprocess.run([speech, "prepare", "en-US"], check=True, env=env, capture_output=True)
        time.sleep(2)  # so that the installed model is stamped by the first run, not proven every time
        run([speech, "transcribe", "en-US", JFK], env)
        threads = os.cpu_count() if os.cpu_count() <= 8 else 8
        program, default_cli, same_cli = ours(speech, env), whisper_cli(cli, 4), whisper_cli(cli, threads)
        engines = [program, default_cli, same_cli, pocketsphinx(folder)]
        print(f"{os.cpu_count()} CPUs; the speech program runs {threads} recogniser threads here, whisper-cli 4 by default")

        shipped = []
        if args.portable:
            portable = os.path.join(args.portable, "vellane-apple-speech")
            shipped = [ours(portable, env, "self-contained"),
                       ours(portable, env, "self-contained x86-64-v2", ["env", "VELLANE_SPEECH_CPU=baseline"])]
        if args.load_only:
            return under_load(folder, [program, same_cli], env, args)
        print("real recorded voices")
        times = measure(real_corpus(folder), engines + shipped, env, args.repeat)
        for cli_engine in (default_cli, same_cli):
            print(f"  speech program / {cli_engine.name}: {times[program.name] / times[cli_engine.name]:.2f}")
        for engine in shipped:
            print(f"  {engine.name} / speech program: {times[engine.name] / times[program.name]:.2f}")
        if args.real_voices_only:
            return
        print("flite voices")
        measure(corpus(folder), engines[:3], env, 1)
        first_byte(speech, env, f"{LIBRIVOX}/sense_and_sensibility_01_austen_64kb-0890.wav", 5 * args.repeat)

        dense, phrases = joined_recording(folder, 40)
        print(f"dense long recording ({duration(dense) / 60:.1f} min, {len(phrases)} phrases per repetition)")
        reference = open(f"{LIBRIVOX}/transcription").read()
        one = " ".join(line.split("</s>")[0].replace("<s>", "").strip() for line in reference.splitlines() if line.strip())
        one += (" and so my fellow americans ask not what your country can do for you"
                " ask what you can do for your country")
        measure([(" ".join([one] * 40), dense)], engines[:3], env, 1)

        under_load(folder, [program, same_cli], env, args)
        print("memory, a spoken sentence every minute")
        memory(program, env, folder, [1 / 60, 2] + ([10] if args.ten_hours else []))


if __name__ == "__main__":
    main()
