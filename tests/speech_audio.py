"""Speech test audio: real recorded voices with their transcripts, sentences
spoken by flite, word error rates, and a host that feeds listen."""
import json
import os
import re
import subprocess
import threading
import time

SENTENCES = [
    "please open the window and close the door",
    "the quick brown fox jumps over the lazy dog",
    "my favorite color is green and the sky is blue today",
    "we will meet at the station at seven in the morning",
    "she sells fresh bread and milk at the corner shop",
]
# kal is an 8 kHz voice, too narrow for the 16 kHz model; kal16 is its wide-band twin.
VOICES = ["slt", "kal16", "rms", "awb"]

POCKETSPHINX_DATA = "/usr/share/pocketsphinx/test/data"
ALSA_SOUNDS = "/usr/share/sounds/alsa"
WHISPER_SOURCE = os.environ.get("VELLANE_WHISPER_SOURCE", os.path.expanduser("~/.cache/vellane/whisper.cpp-1.8.5"))
JFK = f"{WHISPER_SOURCE}/samples/jfk.wav"  # a public speech, and what it says
JFK_TEXT = "and so my fellow americans ask not what your country can do for you ask what you can do for your country"


def speak(text, voice, path):
    subprocess.run(["flite", "-voice", voice, "-t", text, "-o", path], check=True, capture_output=True)


def convert(source, target, *sox_args):
    subprocess.run(["sox", source, *sox_args, target], check=True, capture_output=True)


def duration(path):
    return float(subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True).stdout)


def word_error_rate(reference, hypothesis):
    return word_errors(reference, hypothesis) / max(len(normalise(reference).split()), 1)


def word_errors(reference, hypothesis):
    ref, hyp = normalise(reference).split(), normalise(hypothesis).split()
    previous = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        current = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            current[j] = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (r != h))
        previous = current
    return previous[-1]


_NUMBERS = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
            "sixteen seventeen eighteen nineteen").split()
_TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()


def spelled(n):
    """An integer below a million in words, as a recogniser may write it."""
    if n < 20:
        return _NUMBERS[n]
    if n < 100:
        return _TENS[n // 10] + ("" if n % 10 == 0 else " " + _NUMBERS[n % 10])
    if n < 1000:
        return _NUMBERS[n // 100] + " hundred" + ("" if n % 100 == 0 else " " + spelled(n % 100))
    return spelled(n // 1000) + " thousand" + ("" if n % 1000 == 0 else " " + spelled(n % 1000))


def normalise(text):
    """Lower case words without punctuation; numbers and titles spelled out,
    American spellings, so that only recognition errors count."""
    text = text.lower().replace("mr.", "mister").replace("-", " ")
    text = text.replace("colour", "color").replace("favourite", "favorite")
    words = re.sub(r"[^\w\s']", " ", text).split()
    return " ".join(spelled(int(w)) if w.isdigit() and int(w) < 1_000_000 else w for w in words)


def corpus(folder):
    """(reference text, wav path) for every sentence and voice of flite."""
    items = []
    for i, sentence in enumerate(SENTENCES):
        for voice in VOICES:
            path = os.path.join(folder, f"s{i}_{voice}.wav")
            speak(sentence, voice, path)
            items.append((sentence, path))
    return items


def _transcripts(path):
    """Lines of a pocketsphinx transcription file: {utterance id: text}."""
    out = {}
    with open(path) as f:
        for line in f:
            match = re.match(r"<s>(.*)</s>\s*\((.*)\)", line.strip())
            if match:
                out[match.group(2)] = match.group(1).strip()
    return out


def real_corpus(folder):
    """(reference text, wav path) of real recorded speech: read prose
    (LibriVox), spoken commands and card names (pocketsphinx's test data),
    channel names (ALSA's test sounds) and a public speech (whisper.cpp's
    JFK sample)."""
    items = []
    for name, text in _transcripts(f"{POCKETSPHINX_DATA}/librivox/transcription").items():
        items.append((text, f"{POCKETSPHINX_DATA}/librivox/{name}.wav"))
    for name, text in _transcripts(f"{POCKETSPHINX_DATA}/cards/cards.transcription").items():
        items.append((text, f"{POCKETSPHINX_DATA}/cards/{name}.wav"))
    for name, text in [("goforward", "go forward ten meters"), ("something", "go somewhere and do something")]:
        path = os.path.join(folder, f"{name}.wav")
        convert_raw(f"{POCKETSPHINX_DATA}/{name}.raw", path)
        items.append((text, path))
    for channel in ["Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left", "Rear_Right", "Side_Left",
                    "Side_Right"]:
        items.append((channel.replace("_", " ").lower(), f"{ALSA_SOUNDS}/{channel}.wav"))
    items.append(("and so my fellow americans ask not what your country can do for you "
                  "ask what you can do for your country", f"{WHISPER_SOURCE}/samples/jfk.wav"))
    return items


def convert_raw(source, target):
    """pocketsphinx's raw recordings: 16 kHz, 16-bit, mono."""
    convert_args = ["-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", source, target]
    subprocess.run(["sox", *convert_args], check=True, capture_output=True)


LIBRIVOX = [("0870", "leisure"), ("0880", "young man"), ("0890", "selfish"), ("0920", "respectable"), ("0930", "himself")]


def joined_recording(folder, repetitions):
    """A long real recording: the LibriVox reading, then the public speech,
    `repetitions` times, with pauses of changing length so that the
    utterances fall at every place of the recogniser's windows. Gives the
    path and, for each utterance, a phrase that must come out once per
    repetition."""
    def to16k(source, name):
        path = os.path.join(folder, name)
        convert(source, path, "-r", "16000", "-c", "1", "-b", "16")
        return path

    def silence(seconds, name):
        path = os.path.join(folder, name)
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", path, "trim", "0", f"{seconds:.2f}"], check=True)
        return path

    reading = [to16k(f"{POCKETSPHINX_DATA}/librivox/sense_and_sensibility_01_austen_64kb-{n}.wav", f"{n}.wav")
               for n, _ in LIBRIVOX]
    speech = to16k(f"{WHISPER_SOURCE}/samples/jfk.wav", "jfk16.wav")
    gap = silence(0.6, "gap.wav")
    parts = []
    for i in range(repetitions):
        pause = silence(0.4 + (i * 0.37) % 3.1, f"pause{i}.wav")
        for part in reading:
            parts += [part, gap]
        parts += [pause, speech, pause]
    path = os.path.join(folder, f"joined{repetitions}.wav")
    subprocess.run(["sox", *parts, path], check=True)
    phrases = [phrase for _, phrase in LIBRIVOX] + ["fellow americans", "country can do for you", "do for your country"]
    return path, phrases


BYTES_PER_SECOND = 32000  # listen's default input: 16 kHz, 16-bit, mono


def raw(path, *sox_args):
    """A recording as listen's default input: 16 kHz s16le mono."""
    return subprocess.run(["sox", path, *sox_args, "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-"],
                          check=True, capture_output=True).stdout


class Listening:
    """listen running, fed by a thread of its host: in 100 ms pieces at the
    pace of speech, or all at once; each line of output with when it came."""

    def __init__(self, speech_bin, env, audio, real_time, args=(), close_input=True):
        self.child = subprocess.Popen([speech_bin, "listen", "en-US", *args], env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []  # (seconds since the start, raw line)
        self.input_ended = None
        self.start = time.monotonic()
        self.feeder = threading.Thread(target=self._feed, args=(audio, real_time, close_input))
        self.feeder.start()

    def _feed(self, audio, real_time, close_input):
        piece = BYTES_PER_SECOND // 10
        try:
            for at in range(0, len(audio), piece):
                self.child.stdin.write(audio[at:at + piece])
                self.child.stdin.flush()
                if real_time:
                    time.sleep(max(0.0, self.start + (at + piece) / BYTES_PER_SECOND - time.monotonic()))
            self.input_ended = time.monotonic() - self.start
            if close_input:
                self.child.stdin.close()
        except BrokenPipeError:
            pass

    def finish(self, timeout=300):
        for line in self.child.stdout:
            self.lines.append((time.monotonic() - self.start, line))
        self.child.wait(timeout=timeout)
        self.feeder.join()
        return self.child.returncode, self.child.stderr.read()

    def events(self):
        out = []
        for _, line in self.lines:
            assert line.endswith(b"\n")
            event = json.loads(line)
            # One compact JSON text a line.
            assert line[:-1] == json.dumps(event, separators=(",", ":"), ensure_ascii=False).encode(), line
            out.append(event)
        return out
