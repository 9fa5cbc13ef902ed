"""The enrolment tool as a user runs it: prompts, recordings in a folder, the voice profile where
speech-transcriber looks for it, and readable failures that leave any old profile alone; and the
check that the guided session makes of each recording as it comes.

The recordings are the prompts spoken by espeak-ng, made once for the whole class.
"""
import importlib.machinery
import importlib.util
import io
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

BIN = pathlib.Path(os.environ.get("TAVREL_BIN_DIR", "build/bin"))
TOOL = BIN / "speech-enrol"
PROMPTS = BIN / ".." / "share" / "tavrel-speech" / "enrolment-prompts.txt"


def prompts():
    lines = PROMPTS.read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")]


def speak(text, path):
    subprocess.run(["espeak-ng", "-v", "en-us", "-w", str(path), text], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def load_tool():
    """The tool as a module, to call its recording check directly."""
    loader = importlib.machinery.SourceFileLoader("speech_enrol", str(TOOL))
    spec = importlib.util.spec_from_loader("speech_enrol", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def enrol(*args, env=None):
    return subprocess.run([sys.executable, "-B", str(TOOL), *args], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


class SpeechEnrol(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="speech-enrol-test."))
        cls.recordings = cls.dir / "recordings"
        cls.recordings.mkdir()
        for number, prompt in enumerate(prompts(), 1):
            speak(prompt, cls.recordings / f"{number:02d}.wav")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(dir=self.dir))
        self.env = dict(os.environ, XDG_DATA_HOME=str(self.work / "data"))
        self.profile = self.work / "data" / "tavrel-speech" / "voice.means"

    def test_prompts_are_listed_with_the_numbers_of_their_recordings(self):
        result = enrol("--prompts")
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = [f"{n:02d} {p}" for n, p in enumerate(prompts(), 1)]
        self.assertEqual(result.stdout.splitlines(), expected)
        self.assertEqual(result.stderr, "")

    def test_profile_lands_where_the_program_looks_and_is_the_users_alone(self):
        result = enrol("--recordings", str(self.recordings), env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, rf"^Enrolled from \d+ of the {len(prompts())} prompts; ")
        self.assertIn(str(self.profile), result.stdout)
        self.assertEqual(stat.S_IMODE(self.profile.stat().st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(self.profile.parent.stat().st_mode), 0o700)

        # Enrolling again replaces the profile in one step and leaves nothing beside it.
        first = self.profile.read_bytes()
        self.profile.write_bytes(b"old")
        self.assertEqual(enrol("--recordings", str(self.recordings), env=self.env).returncode, 0)
        self.assertEqual(self.profile.read_bytes(), first)
        self.assertEqual(sorted(p.name for p in self.profile.parent.iterdir()), ["voice.means"])

    def test_failures_are_readable_and_keep_the_old_profile(self):
        too_few = self.work / "too-few"
        too_few.mkdir()
        for number in range(1, 6):
            shutil.copy(self.recordings / f"{number:02d}.wav", too_few)
        # Every recording says the next prompt's words.
        mismatched = self.work / "mismatched"
        mismatched.mkdir()
        count = len(prompts())
        for number in range(1, count + 1):
            shutil.copy(self.recordings / f"{number % count + 1:02d}.wav",
                        mismatched / f"{number:02d}.wav")
        no_tools = dict(self.env, PATH=str(self.work / "empty"))
        cases = [
            ("no_folder", ["--recordings", str(self.work / "absent")], self.env,
             "Found 0 of the"),
            ("too_few", ["--recordings", str(too_few)], self.env, f"Found 5 of the {count}"),
            ("not_the_prompts", ["--recordings", str(mismatched)], self.env,
             "recordings match their prompts"),
            ("tools_missing", ["--recordings", str(self.recordings)], no_tools,
             "apt-get install sox pocketsphinx sphinxbase-utils sphinxtrain"),
        ]
        self.profile.parent.mkdir(parents=True)
        for name, args, env, message in cases:
            with self.subTest(name):
                self.profile.write_bytes(b"old")
                result = enrol(*args, env=env)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.startswith("speech-enrol: "), result.stderr)
                self.assertEqual(self.profile.read_bytes(), b"old")

    def test_the_profile_made_is_one_that_speech_transcriber_loads(self):
        self.assertEqual(enrol("--recordings", str(self.recordings), env=self.env).returncode, 0)
        good = self.profile.read_bytes()
        flipped = bytearray(good)
        flipped[-8] ^= 0x01  # a value changed: its checksum no longer matches
        cases = [("as_made", good, True), ("a_value_changed", bytes(flipped), False),
                 ("cut_short", good[:-4], False), ("old_bytes", b"old", False)]
        for name, data, usable in cases:
            with self.subTest(name):
                path = self.work / name
                path.write_bytes(data)
                checked = subprocess.run([str(BIN / "speech-enrol-record"), "check-profile",
                                          str(path)], capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0 if usable else 1)
                self.assertEqual(checked.stdout, "usable\n" if usable else "unusable\n")


class ProfilePlace(unittest.TestCase):
    """The tool puts the profile where speech-transcriber looks for it, by the program's rule."""

    def test_the_place_follows_xdg_data_home_then_home(self):
        tool = load_tool()
        cases = [
            ({"XDG_DATA_HOME": "/x/data", "HOME": "/h"}, "/x/data/tavrel-speech/voice.means"),
            ({"XDG_DATA_HOME": "x/data", "HOME": "/h"},
             "/h/.local/share/tavrel-speech/voice.means"),
            ({"HOME": "/h"}, "/h/.local/share/tavrel-speech/voice.means"),
            ({"XDG_DATA_HOME": "x", "HOME": "h"}, None),
            ({}, None),
        ]
        for env, expected in cases:
            with self.subTest(env=env), mock.patch.dict(os.environ, env, clear=True):
                tool._settings.clear()
                if expected is None:
                    with self.assertRaisesRegex(tool.EnrolError, "Neither XDG_DATA_HOME nor HOME"):
                        tool.profile_path()
                else:
                    self.assertEqual(tool.profile_path(), pathlib.Path(expected))
        tool._settings.clear()


class RecordingCheck(unittest.TestCase):
    """What the guided session says of a recording, as speech-enrol-record writes them: 16 kHz
    mono 16-bit, with the recorder's flags for a start or an end that was cut off."""

    @classmethod
    def setUpClass(cls):
        cls.tool = load_tool()
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="speech-enrol-check."))
        cls.prompt = prompts()[0]
        speak(cls.prompt, cls.dir / "spoken.wav")
        speak(prompts()[5], cls.dir / "other.wav")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def recording(self, name, source, volume):
        path = self.dir / f"{name}.wav"
        subprocess.run(["sox", "-q", "-V1", "-v", str(volume), str(self.dir / source), "-r", "16000",
                        "-c", "1", "-b", "16", "-e", "signed-integer", str(path)], check=True)
        return path

    def test_each_fault_is_named_in_a_sentence_and_a_good_reading_passes(self):
        cases = [
            ("good", "spoken.wav", 1.0, False, False, None),
            ("too_quiet", "spoken.wav", 0.05, False, False, "The recording is too quiet"),
            ("clipped", "spoken.wav", 6.0, False, False, "too loud and distorted"),
            ("another_sentence", "other.wav", 1.0, False, False, "is not the prompt"),
            ("cut_at_the_start", "spoken.wav", 1.0, True, False, "already speaking"),
            ("cut_at_the_end", "spoken.wav", 1.0, False, True, "limit of 12 seconds"),
        ]
        for name, source, volume, cut_start, cut_end, expected in cases:
            with self.subTest(name):
                path = self.recording(name, source, volume)
                problem = self.tool.recording_problem(path, self.prompt, cut_start, cut_end)
                if expected is None:
                    self.assertIsNone(problem)
                else:
                    self.assertIn(expected, problem or "")
                    self.assertTrue(problem.endswith("."), problem)

    def test_a_reading_heard_imperfectly_is_the_prompt_and_another_sentence_is_not(self):
        # Transcripts of correct readings by synthetic voices, as the stock model heard them.
        cases = [
            ("make the cyc deep amber and the backlight lavender",
             "color sixty to the back light lavender", False),
            ("groups six thru nine at forty percent time two",
             "at six three at forty percent thank you", False),
            ("go to cue two in ninety three seconds", "go to cue two in ninety three seconds",
             False),
            ("go to cue two in ninety three seconds", "merge into cue twenty eight thank you",
             True),
            ("make the cyc deep amber and the backlight lavender",
             "fade the specials to black in eleven seconds", True),
            ("merge into cue twenty eight thank you", "", True),
        ]
        for prompt, heard, other in cases:
            with self.subTest(prompt=prompt, heard=heard):
                self.assertEqual(self.tool.is_another_sentence(prompt, heard), other)

    def test_word_errors_count_substitutions_insertions_and_deletions(self):
        cases = [("go to cue two", "go to cue two", 0), ("go to cue two", "go to two", 1),
                 ("go to cue two", "go to cue two two", 1), ("go to cue two", "", 4),
                 ("go to cue two", "so to queue two", 2), ("", "go", 1)]
        for reference, heard, errors in cases:
            with self.subTest(reference=reference, heard=heard):
                self.assertEqual(self.tool.word_errors(reference, heard), errors)


class TerminalEncoding(unittest.TestCase):
    """What the tool shows goes out in the terminal's own encoding: characters that it lacks as
    plain stand-ins, the rest as they are, and a file name's bytes that were no text as read."""

    def test_each_text_is_written_in_the_encoding_with_plain_stand_ins(self):
        tool = load_tool()
        shown = "✓ prompt 1 recorded; listening… ● ━━ Grüße → /data/\udcff.wav"
        cases = [
            ("utf-8",
             "✓ prompt 1 recorded; listening… ● ━━ Grüße → /data/".encode() + b"\xff.wav"),
            ("latin-1", "* prompt 1 recorded; listening... * -- Grüße ? /data/\xff.wav".encode(
                "latin-1")),
            ("ascii", b"* prompt 1 recorded; listening... * -- Gr??e ? /data/\xff.wav"),
        ]
        for encoding, expected in cases:
            with self.subTest(encoding):
                raw = io.BytesIO()
                stream = io.TextIOWrapper(raw, encoding=encoding)
                tool.write_in_the_terminals_encoding(stream)
                stream.write(shown)
                stream.flush()
                self.assertEqual(raw.getvalue(), expected)


if __name__ == "__main__":
    unittest.main()
