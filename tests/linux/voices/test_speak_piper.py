#!/usr/bin/env python3
"""The natural voices' synthesis (speak_piper.py): each line a 16 kHz mono wav file that is the
same in every run, kept in the cache and taken from there; and every failure a clear message with
no file left that a later run would take as spoken.

    TAVREL_SETUP_PYTHON=... TAVREL_PIPER_VOICES=... test_speak_piper.py -v
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPT = HERE / "speak_piper.py"
PINS = HERE / "piper-voices.files"
PYTHON = os.environ.get("TAVREL_SETUP_PYTHON", sys.executable)
VOICES = Path(os.environ.get("TAVREL_PIPER_VOICES", HERE.parents[2] / ".deps/models/piper-voices"))
VOICE = "en_US-john-medium"
VOICE_FILE = "en/en_US/john/medium/en_US-john-medium.onnx"


class SpeakPiper(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="tavrel-speak-piper-"))
        self.addCleanup(shutil.rmtree, self.dir)

    def speak(self, texts, cache="cache", voices=VOICES, pins=PINS, voice=VOICE):
        listing = self.dir / "texts.txt"
        listing.write_text("".join(t + "\n" for t in texts), encoding="utf-8")
        return subprocess.run([PYTHON, "-B", str(SCRIPT), "--voices", str(voices), "--pins",
                               str(pins), "--voice", voice, "--cache", str(self.dir / cache),
                               "--texts", str(listing)], capture_output=True, text=True,
                              timeout=240)

    def cached_files(self, cache="cache"):
        return sorted(p.name for p in (self.dir / cache).rglob("*") if p.is_file())

    def test_each_line_is_the_same_file_in_every_run_and_comes_from_the_cache(self):
        texts = ["channel three at full", "go to cue twelve"]
        first = self.speak(texts)
        self.assertEqual(first.returncode, 0, first.stderr)
        paths = first.stdout.splitlines()
        self.assertEqual(len(paths), 2)
        for path in paths:
            with wave.open(path) as w:
                self.assertEqual((w.getframerate(), w.getnchannels(), w.getsampwidth()),
                                 (16000, 1, 2))
                self.assertGreater(w.getnframes(), 16000 // 2)  # half a second at least
        self.assertNotEqual(Path(paths[0]).read_bytes(), Path(paths[1]).read_bytes())
        # Spoken anew, in the other order: the same samples, whatever came before each line.
        again = self.speak(list(reversed(texts)), cache="other")
        self.assertEqual(again.returncode, 0, again.stderr)
        for path, other in zip(paths, reversed(again.stdout.splitlines())):
            self.assertEqual(Path(path).read_bytes(), Path(other).read_bytes())
        # The cache answers without the voice: nothing is spoken again.
        cached = self.speak([texts[1], texts[0], texts[1]], voices=self.dir / "no-voices")
        self.assertEqual(cached.returncode, 0, cached.stderr)
        self.assertEqual(cached.stdout.splitlines(), [paths[1], paths[0], paths[1]])

    def test_failures_say_what_failed_and_leave_no_file(self):
        # A model whose pinned digest matches but which is no model: the synthesis itself fails.
        broken = self.dir / "broken"
        (broken / Path(VOICE_FILE).parent).mkdir(parents=True)
        (broken / VOICE_FILE).write_bytes(b"not a model")
        shutil.copy(VOICES / (VOICE_FILE + ".json"), broken / (VOICE_FILE + ".json"))
        broken_pins = self.dir / "broken.files"
        broken_pins.write_text("repository r\nrevision v\n" + "".join(
            f"{hashlib.sha256((broken / name).read_bytes()).hexdigest()} {name}\n"
            for name in (VOICE_FILE, VOICE_FILE + ".json")))
        # The real voice against pins that differ from it.
        wrong_pins = self.dir / "wrong.files"
        wrong_pins.write_text(PINS.read_text().replace(
            next(l.split()[0] for l in PINS.read_text().splitlines() if l.endswith(VOICE_FILE)),
            "0" * 64))
        cases = [
            ("a voice whose digest differs", dict(pins=wrong_pins),
             f"{VOICE_FILE} has SHA-256 "),
            ("a voice that was never fetched", dict(voices=self.dir / "none"),
             "run bash scripts/setup.sh"),
            ("a voice that is not pinned", dict(voice="en_US-nobody-medium"),
             "no voice en_US-nobody-medium is pinned"),
            ("a model that does not load", dict(voices=broken, pins=broken_pins),
             f"voice {VOICE} could not speak \"go to cue one\""),
            ("an empty line", dict(texts=["go to cue one", ""]), "line 2 of"),
        ]
        for what, options, message in cases:
            with self.subTest(what):
                cache = what.replace(" ", "-")
                texts = options.pop("texts", ["go to cue one"])
                result = self.speak(texts, cache=cache, **options)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.startswith("speak_piper.py: "), result.stderr)
                kept = self.cached_files(cache) if (self.dir / cache).exists() else []
                self.assertEqual(kept, [])


if __name__ == "__main__":
    unittest.main()
