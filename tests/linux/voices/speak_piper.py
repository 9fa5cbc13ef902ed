#!/usr/bin/env python3
"""Speaks lines of text in one of the tests' natural neural voices, as 16 kHz mono 16-bit wav files
kept in a cache folder: a line already spoken in that voice is not spoken again.

    speak_piper.py --voices DIR --pins FILE --voice en_GB-cori-high --cache DIR --texts FILE

--texts holds one line of text per line. For each, in order, the path of its wav file is written
to standard output, one per line, once all of them exist. The voice's model and settings must be
in DIR as the set-up fetched them, with the SHA-256 that FILE pins (tests/linux/voices/
piper-voices.files); a voice that differs is refused. On any failure the script says what failed
on standard error, writes nothing to standard output, exits with status 1, and leaves no file for
a line it could not speak.

Each line is spoken by a session of its own, started from the same seed: the synthesis adds noise
from the inference runtime's random generator, which is seeded once per session, so the samples of
a line are the same in every run and whatever lines were spoken before it. The runtime runs on one
thread: left to itself it starts a thread per core of the machine and pins each to its core,
whatever the process's CPU affinity.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

SEED = 1
# Part of the cache folder's name: a change of how lines are spoken must not reuse older files.
SYNTHESIS = f"seed {SEED}, one session per line, no graph optimisation, sox to 16 kHz"


def fail(message):
    print(f"speak_piper.py: {message}", file=sys.stderr)
    sys.exit(1)


def read_pins(path):
    pins = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0] not in ("repository", "revision") and not line.startswith("#"):
            pins[fields[1]] = fields[0]
    return pins


def voice_files(voices, pins, voice):
    """The voice's model and settings, (path, pinned digest) each."""
    model = [name for name in pins if Path(name).name == voice + ".onnx"]
    if len(model) != 1 or model[0] + ".json" not in pins:
        fail(f"no voice {voice} is pinned in the pins file")
    return [(Path(voices) / name, pins[name]) for name in (model[0], model[0] + ".json")]


def checked_bytes(path, pin):
    try:
        data = path.read_bytes()
    except OSError as error:
        fail(f"cannot read {path} ({error.strerror}): run bash scripts/setup.sh")
    got = hashlib.sha256(data).hexdigest()
    if got != pin:
        fail(f"{path} has SHA-256 {got}, not the pinned {pin}: run bash scripts/setup.sh")
    return data


class Speaker:
    def __init__(self, model, settings):
        # Imported only when a line is to be spoken: a run that finds every line in the cache
        # needs neither.
        import onnxruntime
        from piper import PiperVoice
        from piper.config import PiperConfig

        self._onnxruntime = onnxruntime
        self._voice_class = PiperVoice
        self._model = model
        self._config = PiperConfig.from_dict(json.loads(settings))

    def speak(self, text):
        """The line's samples at the voice's own rate, 16-bit mono."""
        ort = self._onnxruntime
        ort.set_seed(SEED)
        options = ort.SessionOptions()
        options.intra_op_num_threads = 1
        options.inter_op_num_threads = 1
        options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        # The optimisations take longer than they save on one short line.
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
        session = ort.InferenceSession(self._model, sess_options=options,
                                       providers=["CPUExecutionProvider"])
        voice = self._voice_class(session=session, config=self._config)
        return b"".join(chunk.audio_int16_bytes for chunk in voice.synthesize(text))

    @property
    def sample_rate(self):
        return self._config.sample_rate


def to_wav16k(samples, rate, path):
    # Without dither (-D), so that the same samples always give the same file.
    subprocess.run(["sox", "-q", "-D", "-t", "raw", "-r", str(rate), "-e", "signed-integer",
                    "-b", "16", "-c", "1", "-", "-t", "wav", "-r", "16000", "-c", "1", "-b", "16",
                    str(path)], input=samples, check=True, stderr=subprocess.PIPE)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--voices", required=True)
    parser.add_argument("--pins", required=True)
    parser.add_argument("--voice", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--texts", required=True)
    args = parser.parse_args()
    texts = Path(args.texts).read_text(encoding="utf-8").splitlines()
    for number, text in enumerate(texts, 1):
        if not text.strip():
            fail(f"line {number} of {args.texts} is empty: it has no speech")
    files = voice_files(args.voices, read_pins(args.pins), args.voice)
    # The folder is named by the pinned digests and the way of speaking: a voice pinned anew, or
    # spoken otherwise, gets a folder of its own.
    key = hashlib.sha256("\n".join([pin for _, pin in files] + [SYNTHESIS]).encode()).hexdigest()
    folder = Path(args.cache) / f"{args.voice}-{key[:16]}"
    folder.mkdir(parents=True, exist_ok=True)
    paths = [folder / (hashlib.sha256(text.encode()).hexdigest()[:32] + ".wav") for text in texts]

    speaker = None
    for text, path in zip(texts, paths):
        if path.is_file():
            continue
        if speaker is None:
            model, settings = (checked_bytes(p, pin) for p, pin in files)
            try:
                speaker = Speaker(model, settings)
            except ImportError as error:
                fail(f"the speech synthesis is not installed ({error}): run bash scripts/setup.sh")
        try:
            samples = speaker.speak(text)
        except Exception as error:  # the runtime's errors have no common class
            fail(f"voice {args.voice} could not speak \"{text}\": {error}")
        if not samples:
            fail(f"voice {args.voice} gave no speech for \"{text}\"")
        # Written beside its place and moved there whole: an interrupted run leaves no file that a
        # later one would take as spoken.
        handle, staging = tempfile.mkstemp(dir=folder, suffix=".part")
        os.close(handle)
        try:
            to_wav16k(samples, speaker.sample_rate, staging)
            os.replace(staging, path)
        except (OSError, subprocess.CalledProcessError) as error:
            detail = error.stderr.decode(errors="replace").strip() if getattr(error, "stderr", None) else error
            fail(f"sox could not write the speech of \"{text}\": {detail}")
        finally:
            if os.path.exists(staging):
                os.remove(staging)
    sys.stdout.write("".join(f"{path}\n" for path in paths))
    return 0


if __name__ == "__main__":
    sys.exit(main())
