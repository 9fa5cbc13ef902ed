"""The checks of a recording as it comes: loud enough, not clipped, not cut off, and the prompt
rather than another sentence."""
import array
import math
import sys
import wave

from .files import EnrolError
from .recorder import decode, seconds

# The guided session. A recording whose loudest 20 ms are below this root-mean-square level (full
# scale 1.0, about -30 dB) is too quiet to learn from.
QUIET_LEVEL = 0.03
# Samples at or beyond this magnitude (16-bit) are clipped; more than a few of them distort.
CLIPPED_SAMPLE = 32440
CLIPPED_LIMIT = 8
# A recording is the prompt when the stock model's transcript differs from it in at most this
# share of the prompt's letters: it hears a new voice imperfectly (measured: up to half), but a
# different sentence differs in more than two thirds.
MISMATCH = 0.6


def edit_distance(reference, heard):
    """Substitutions, insertions and deletions between two sequences."""
    row = list(range(len(heard) + 1))
    for i, r in enumerate(reference, 1):
        diagonal, row[0] = row[0], i
        for j, h in enumerate(heard, 1):
            diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diagonal + (r != h))
    return row[-1]


def word_errors(reference, heard):
    return edit_distance(reference.split(), heard.split())


def is_another_sentence(prompt, heard):
    """Whether the stock model's transcript is too far from the prompt for a reading of it. Letters
    are compared, not words: a new voice is often heard with words split or run together ("back
    light" for "backlight") or near misses, while a different sentence shares few letters in
    order."""
    letters, heard_letters = prompt.replace(" ", ""), heard.replace(" ", "")
    return edit_distance(letters, heard_letters) > MISMATCH * len(letters)


def read_samples(path):
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            raise EnrolError(f"{path} is not mono 16-bit audio")
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def recording_problem(path, prompt, cut_start, cut_end):
    """Why the recording cannot be used, as a sentence for the speaker; None when it is fine."""
    if cut_start:
        return ("You were already speaking when the recording began: "
                "wait until the meter shows that I am listening, then read the prompt.")
    if cut_end:
        return (f"The recording reached its limit of {seconds('listening-limit'):g} seconds "
                "before you had finished: read the prompt in one go, without long pauses.")
    samples = read_samples(path)
    window = 320  # 20 ms
    loudest = 0.0
    for at in range(0, max(len(samples) - window, 0) + 1, window):
        part = samples[at:at + window]
        if part:
            loudest = max(loudest, math.sqrt(sum(s * s for s in part) / len(part)) / 32768.0)
    if loudest < QUIET_LEVEL:
        return "The recording is too quiet: speak up, or move closer to the microphone."
    if sum(1 for s in samples if abs(s) >= CLIPPED_SAMPLE) > CLIPPED_LIMIT:
        return ("The recording is too loud and distorted: speak a little more softly, "
                "or move back from the microphone.")
    heard = decode([path])[0]
    if is_another_sentence(prompt, heard):
        if not heard:
            return "No words could be made out in the recording: read the prompt clearly."
        return (f'What I heard, "{heard}", is not the prompt: '
                "read it again exactly as it is shown.")
    return None
