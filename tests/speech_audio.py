"""Speech test audio: sentences spoken by flite, and word error rates."""
import os
import subprocess

SENTENCES = [
    "please open the window and close the door",
    "the quick brown fox jumps over the lazy dog",
    "my favorite color is green and the sky is blue today",
    "we will meet at the station at seven in the morning",
    "she sells fresh bread and milk at the corner shop",
]
# kal is an 8 kHz voice, too narrow for the 16 kHz model; kal16 is its wide-band twin.
VOICES = ["slt", "kal16", "rms", "awb"]


def speak(text, voice, path):
    subprocess.run(["flite", "-voice", voice, "-t", text, "-o", path], check=True, capture_output=True)


def convert(source, target, *sox_args):
    subprocess.run(["sox", source, *sox_args, target], check=True, capture_output=True)


def word_error_rate(reference, hypothesis):
    ref, hyp = reference.split(), hypothesis.split()
    previous = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        current = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            current[j] = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (r != h))
        previous = current
    return previous[-1] / max(len(ref), 1)


def normalise(text):
    # American spellings from the recogniser's dictionary count as the same word.
    return text.lower().replace("colour", "color").replace("favourite", "favorite")


def corpus(folder):
    """(reference text, wav path) for every sentence and voice."""
    items = []
    for i, sentence in enumerate(SENTENCES):
        for voice in VOICES:
            path = os.path.join(folder, f"s{i}_{voice}.wav")
            speak(sentence, voice, path)
            items.append((sentence, path))
    return items
