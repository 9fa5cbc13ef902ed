"""speech-transcriber with damaged model files: each one changed in place, cut short, emptied or
replaced, and the system's acoustic model no longer the one the build recorded, ends the run with
"Speech recognition is unavailable" and "ended", exit status 0, nothing on standard error; never a
crash, and never an empty final transcript. The general English model, changed since the build,
does so only for an utterance that needs it.

The program finds its models in ../share/tavrel-speech beside its own folder, so each run uses a
copy of the program and of the built models in a folder of its own, damaged there; the build's own
files stay as they are. The copies hold the lighting model's files alone, so that its engine
serves; a damaged neural model beside them leaves it to serve as well. Speech is played in every run, so that a damaged model that got through to
the recogniser would be decoded with."""

import os
import random
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import LEAD_IN, PipeSource  # noqa: E402
from sound_server import SoundServer  # noqa: E402
from transcriber_support import PROGRAM, SLOW, Run, check_run, words  # noqa: E402

SHARE = os.path.join(os.path.dirname(os.path.abspath(PROGRAM)), "..", "share", "tavrel-speech")
MODEL_FILES = ("lighting.lm.bin", "lighting.dict", "lighting.live.dict", "lighting.grammar",
               "general.lm.bin", "models.manifest")
INSTRUCTION = "go to cue twelve"
TRANSCRIPT = "go to cue 12"  # the instruction as the host receives it
# A valid language model of the system's, but not ours.
OTHER_MODEL = "/usr/share/pocketsphinx/model/en-us/en-us-phone.lm.bin"
UNAVAILABLE = {"type": "error", "message": "Speech recognition is unavailable"}
TIMED_OUT = {"type": "error", "message": "Speech recognition timed out"}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def changed(data):
    """A few hundred bytes in the middle flipped; the size stays."""
    middle = len(data) // 2
    flipped = bytes(b ^ 0x5A for b in data[middle:middle + 300])
    return data[:middle] + flipped + data[middle + 300:]


def random_dictionary(_data):
    """Words that exist, with pronunciations that are not theirs."""
    rng = random.Random(7)
    phones = ["AA", "AE", "AH", "B", "D", "EH", "IY", "K", "L", "M", "N", "S", "T", "UW", "Z"]
    lines = [f"{w} {' '.join(rng.choice(phones) for _ in range(4))}"
             for w in ("go", "to", "cue", "twelve", "channel", "at", "full")]
    return ("\n".join(lines) + "\n").encode()


def recorded_differently(manifest, entry):
    """The manifest recording another digest for one of the system's files."""
    lines = manifest.decode().splitlines(keepends=True)
    for i, line in enumerate(lines):
        if line.startswith("#"):
            continue
        size, digest, name = line.split(" ")
        if name == entry + "\n":
            lines[i] = f"{size} {'0' if digest[0] != '0' else '1'}{digest[1:]} {name}"
    return "".join(lines).encode()


def acoustic_model_changed(manifest):
    """The manifest recording another digest for the system's mdef: what the program sees when
    the acoustic model's package changed it since the build."""
    return recorded_differently(manifest, "acoustic-model/mdef")


def general_model_changed(manifest):
    """The same for the general English model, which the build cuts down from the one that comes
    with the acoustic model."""
    return recorded_differently(manifest, "general.lm.bin")


# (name, file, damage: bytes -> bytes, or None to remove the file)
CASES = [
    ("language_model_changed", "lighting.lm.bin", changed),
    ("language_model_cut_short", "lighting.lm.bin", lambda d: d[:len(d) // 2]),
    ("language_model_emptied", "lighting.lm.bin", lambda d: b""),
    ("language_model_replaced_by_another", "lighting.lm.bin", lambda d: read(OTHER_MODEL)),
    ("dictionary_changed", "lighting.dict", changed),
    ("dictionary_emptied", "lighting.dict", lambda d: b""),
    ("dictionary_replaced_by_random_words", "lighting.dict", random_dictionary),
    # The partial results' own dictionary is checked like the final pass's.
    ("live_dictionary_changed", "lighting.live.dict", changed),
    ("live_dictionary_replaced_by_random_words", "lighting.live.dict", random_dictionary),
    ("grammar_changed", "lighting.grammar", changed),
    ("grammar_emptied", "lighting.grammar", lambda d: b""),
    ("grammar_replaced_by_another", "lighting.grammar", lambda d: b"sentence: go | stop\n"),
    ("acoustic_model_changed_since_the_build", "models.manifest", acoustic_model_changed),
]
# Ordinary speech whose lighting reading is often a sentence of the lighting grammar, which the
# recogniser then weighs against the general English model.
ORDINARY = "what time is it"


class DamagedModelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.source = PipeSource("mic", channels=1, rate=16000)
        cls.server = SoundServer([cls.source], default_source="mic")
        cls.server.start()
        cls.feeder = cls.server.start_feeder("mic")
        cls.speech = cls.server.speech_audio("mic", INSTRUCTION, lead_in=LEAD_IN)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tavrel-damaged-models-")
        os.mkdir(os.path.join(self.folder, "bin"))
        self.program = os.path.join(self.folder, "bin", "speech-transcriber")
        shutil.copy(PROGRAM, self.program)
        self.share = os.path.join(self.folder, "share", "tavrel-speech")
        os.makedirs(self.share)
        for name in MODEL_FILES:
            shutil.copy(os.path.join(SHARE, name), self.share)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def _run_with_speech(self, speech=None):
        run = Run(self.server.env, program=self.program)
        if run.wait_for("ready", 10 * SLOW) is not None:
            self.feeder.queue(self.speech if speech is None else speech)
        status = run.finish(30 * SLOW)
        # A run that ends at once leaves most of the instruction queued. No one records from the
        # source now, and PipeWire then reads its FIFO no more: what is left is dropped, not waited
        # for, so that it cannot reach the next run either.
        self.feeder.discard()
        check_run(self, run, status)
        return run

    def test_an_intact_copy_hears_the_instruction(self):
        run = self._run_with_speech()
        info = run.describe()
        self.assertEqual(run.types()[-2], "final", info)
        self.assertEqual(words(run.first("final")[1]["transcript"]), words(TRANSCRIPT), info)

    def test_each_damaged_file_leaves_recognition_unavailable(self):
        for name, file, damage in CASES:
            with self.subTest(name):
                path = os.path.join(self.share, file)
                original = read(path)
                write(path, damage(original))
                try:
                    run = self._run_with_speech()
                finally:
                    write(path, original)
                info = run.describe()
                # The models are checked while the microphone is already live.
                self.assertEqual(run.types(), ["ready", "error", "ended"], info)
                self.assertEqual([e for _, e in run.events][1:], [UNAVAILABLE, {"type": "ended"}],
                                 info)
                ready_at, _ = run.first("ready")
                self.assertLess(run.first("error")[0] - ready_at, 2.0 * SLOW, info)

    def test_a_general_model_changed_since_the_build_is_refused_only_once_needed(self):
        # The general model is checked in full only when an utterance first needs it, as it is
        # three quarters of the models' bytes: the load passes, and each utterance ends either in
        # its final (the check had no need of the model) or in an error (it had), never in a
        # crash or an empty final. Which of the two an utterance meets depends on its scores,
        # which the machine's timing moves; the decoder's and the worker's own tests prove each
        # path exactly. The check runs in the quiet after the speech, before listening ends, and
        # then its refusal reads as recognition being unavailable. On a loaded machine it can
        # still be running when listening ends; a recogniser's error after that is not reported,
        # and the run ends as one whose final never came, when the wait for it runs out.
        manifest = os.path.join(self.share, "models.manifest")
        write(manifest, general_model_changed(read(manifest)))
        for text in (INSTRUCTION, ORDINARY):
            with self.subTest(text):
                run = self._run_with_speech(
                    self.server.speech_audio("mic", text, lead_in=LEAD_IN))
                info = run.describe()
                self.assertIn([t for t in run.types() if t != "partial"],
                              (["ready", "final", "ended"], ["ready", "error", "ended"]), info)
                outcome = run.events[-2][1]
                if outcome["type"] == "error":
                    self.assertIn(outcome, (UNAVAILABLE, TIMED_OUT), info)
                else:
                    self.assertNotEqual(outcome["transcript"], "", info)
                if text == INSTRUCTION and outcome["type"] == "final":
                    self.assertEqual(words(outcome["transcript"]), words(TRANSCRIPT), info)

    def test_without_the_manifest_recognition_is_unavailable_before_ready(self):
        os.unlink(os.path.join(self.share, "models.manifest"))
        run = self._run_with_speech()
        self.assertEqual([e for _, e in run.events], [UNAVAILABLE, {"type": "ended"}],
                         run.describe())

    def test_without_a_model_file_recognition_is_unavailable_before_ready(self):
        for file in ("lighting.grammar", "lighting.live.dict"):
            with self.subTest(file):
                path = os.path.join(self.share, file)
                original = read(path)
                os.unlink(path)
                try:
                    run = self._run_with_speech()
                finally:
                    write(path, original)
                self.assertEqual([e for _, e in run.events], [UNAVAILABLE, {"type": "ended"}],
                                 run.describe())

    @unittest.skipUnless(os.path.isdir(os.path.join(SHARE, "neural")),
                         "this build carries no neural model (the ThreadSanitizer build)")
    def test_a_damaged_neural_model_leaves_the_lighting_model_to_serve(self):
        # Beside the lighting model's files, the neural model with its manifest, changed in place
        # or cut short: the run hears the instruction as ever, with no error, crash or word of
        # the damage in the event stream (which engine served is proved by the loader's tests).
        neural = os.path.join(self.share, "neural")
        shutil.copytree(os.path.join(SHARE, "neural"), neural)
        model = os.path.join(neural, "whisper-base-q8_0.bin")
        original = read(model)
        for name, damage in (("changed", changed), ("cut_short", lambda d: d[:len(d) - 1])):
            with self.subTest(name):
                write(model, damage(original))
                run = self._run_with_speech()
                info = run.describe()
                self.assertEqual([t for t in run.types() if t != "partial"],
                                 ["ready", "final", "ended"], info)
                self.assertEqual(words(run.first("final")[1]["transcript"]), words(TRANSCRIPT),
                                 info)


if __name__ == "__main__":
    unittest.main()
