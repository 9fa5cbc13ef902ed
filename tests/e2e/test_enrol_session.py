"""speech-enrol's guided session on a pseudo-terminal against a private sound server: each prompt
is read off the screen and spoken into the pipe microphone; a wrong sentence is asked for again;
the keys redo and skip; a quit half-way resumes where it stopped; at the end the profile is
installed, the recordings are gone, and speech-transcriber hears an instruction with it.

The session uses the first PROMPTS prompts of the list, to keep the test short; a whole session
of the 40 prompts is what enrol_voices.py (word error rate) runs for each synthetic voice.
"""

import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from enrol_session import SLOW, TOOL, GuidedSession, latin1_locale  # noqa: E402
from pulse_fixture import LEAD_IN, NoServer, PipeSource  # noqa: E402
from sound_server import SoundServer  # noqa: E402
from transcriber_support import Run, check_run, words  # noqa: E402

PROMPTS = 10
INSTRUCTION = "go to cue twelve"
TRANSCRIPT = "go to cue 12"  # the instruction as the host receives it
RECORDER = os.path.join(os.path.dirname(TOOL), "speech-enrol-record")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class GuidedSessionTest(unittest.TestCase):
    def test_session_with_a_wrong_reading_keys_a_quit_and_a_resume(self):
        source = PipeSource("mic", channels=1, rate=48000)
        with SoundServer([source], default_source="mic") as server:
            feeder = server.start_feeder("mic")
            data = os.path.join(server.env["XDG_DATA_HOME"], "tavrel-speech")
            folder = os.path.join(data, "enrolment")
            args = ("--prompt-count", str(PROMPTS))

            # First sitting: prompt 2 is first read as another sentence, then right; the quit
            # comes at prompt 4.
            first = GuidedSession(server.env, args)
            texts = {}
            number, total, text = first.next_prompt()
            self.assertEqual((number, total), (1, PROMPTS))
            texts[1] = text
            first.speak(server, feeder, text)
            number, _, text = first.next_prompt()
            self.assertEqual(number, 2)
            texts[2] = text
            first.speak(server, feeder, "turn off the house lights and open the curtain")
            first.wait_for(r'What I heard, "[^"]*", is not the prompt: read it again exactly '
                           r"as it is shown\. Please read prompt 2 again\.", 60)
            self.assertEqual(first.next_prompt(), (2, PROMPTS, text))
            first.speak(server, feeder, text)
            number, _, text = first.next_prompt()
            self.assertEqual(number, 3)
            first.speak(server, feeder, text)
            self.assertEqual(first.next_prompt()[0], 4)
            first.key("q")
            first.wait_for(rf"Stopped at prompt 4 of {PROMPTS}, with 3 recorded\.")
            self.assertEqual(first.finish(), 0, first.screen)

            # What the quit leaves: the three recordings, the user's alone.
            self.assertEqual(mode(data), 0o700)
            self.assertEqual(mode(folder), 0o700)
            recordings = sorted(n for n in os.listdir(folder) if n.endswith(".wav"))
            self.assertEqual(recordings, ["01.wav", "02.wav", "03.wav"])
            for name in os.listdir(folder):
                self.assertEqual(mode(os.path.join(folder, name)), 0o600, name)

            # Second sitting: it carries on at prompt 4; prompt 5 is redone from prompt 6 and
            # prompt 7 is skipped.
            second = GuidedSession(server.env, args)
            second.wait_for(rf"Carrying on from prompt 4 of {PROMPTS}: 3 recorded so far\.")
            expected = 4
            redone = skipped = False
            while True:
                number, _, text = second.next_prompt()
                self.assertEqual(number, expected, second.screen[-2000:])
                texts[number] = text
                if number == 6 and not redone:
                    redone = True
                    second.key("r")
                    second.wait_for(r"Once more: prompt 5\.")
                    expected = 5
                    continue
                if number == 7 and not skipped:
                    skipped = True
                    second.key("s")
                    second.wait_for(r"Skipped prompt 7\.")
                    expected = 8
                    continue
                second.speak(server, feeder, text)
                expected = number + 1
                if number == PROMPTS:
                    break
            second.wait_for(r"All prompts done")
            for stage in ("Computing the features of the speech",
                          "Aligning the recordings with their prompts",
                          "Adapting each sound of the model to your voice"):
                second.wait_for(rf"✓ {stage} \(\d+\.\d s\)", 300)
            match = second.wait_for(
                r"On your own recordings the stock model got (\d+\.\d)% of the words wrong, "
                r"and your voice profile (\d+\.\d)%", 300)
            self.assertLessEqual(float(match.group(2)), float(match.group(1)))
            second.wait_for(r"Voice profile installed at ")
            second.wait_for(r"Your recordings have been deleted\.")
            self.assertEqual(second.finish(), 0, second.screen)

            profile = os.path.join(data, "voice.means")
            self.assertEqual(mode(profile), 0o600)
            self.assertFalse(os.path.exists(folder))
            self.assertEqual(sorted(os.listdir(data)), ["voice.means"])
            # The profile passes the check that speech-transcriber makes before it loads one.
            decoded = subprocess.run([RECORDER, "decode", "--profile", profile],
                                     capture_output=True, text=True)
            self.assertEqual(decoded.returncode, 0, decoded.stderr)

            # speech-transcriber's next run decodes with it.
            run = Run(server.env)
            self.assertIsNotNone(run.wait_for("ready", 10 * SLOW), run.describe())
            feeder.queue(server.speech_audio("mic", INSTRUCTION, voice="en-us", lead_in=LEAD_IN))
            status = run.finish(30 * SLOW)
            check_run(self, run, status)
            final = run.first("final")
            self.assertIsNotNone(final, run.describe())
            self.assertEqual(words(final[1]["transcript"]), words(TRANSCRIPT), run.describe())

    def test_the_session_is_written_in_the_terminals_encoding(self):
        # The live meter and the tool's marks in a UTF-8 terminal, and in a Latin-1 one, which
        # lacks them: there they are plain stand-ins, and nothing is written in UTF-8.
        cases = [
            ("utf8", lambda folder: {"LC_ALL": "C.UTF-8"}, "utf-8", "listening…", "✓"),
            ("latin1", latin1_locale, "latin-1", "listening...", "*"),
        ]
        source = PipeSource("mic", channels=1, rate=48000)
        with SoundServer([source], default_source="mic") as server:
            feeder = server.start_feeder("mic")
            for name, locale, encoding, listening, tick in cases:
                with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                    env = dict(server.env, XDG_DATA_HOME=os.path.join(folder, "data"),
                               **locale(folder))
                    session = GuidedSession(env, ("--prompt-count", "2"), encoding=encoding)
                    _, _, text = session.next_prompt()
                    session.wait_for(re.escape(listening), 20)
                    session.speak(server, feeder, text)
                    session.wait_for(rf"{re.escape(tick)} prompt 1 recorded\.", 60)
                    self.assertEqual(session.next_prompt()[0], 2)
                    session.key("q")
                    session.wait_for(r"Stopped at prompt 2 of 2, with 1 recorded\.")
                    self.assertEqual(session.finish(), 0, session.screen)
                    self.assertNotIn("Traceback", session.screen)
                    if encoding != "utf-8":
                        self.assertNotIn("\xe2", session.screen, "UTF-8 in a Latin-1 terminal")

    def test_without_a_terminal_a_server_or_a_microphone_one_sentence_and_status_1(self):
        with NoServer() as gone:
            session = GuidedSession(gone.env)
            session.wait_for(r"speech-enrol: Could not record from the microphone through the "
                             r"sound server: .+\.")
            self.assertEqual(session.finish(), 1)
            self.assertNotIn("prompt 1 of", session.screen)
        # A server whose only source is the monitor of its output: no microphone.
        with SoundServer([], default_source=None) as server:
            session = GuidedSession(server.env)
            session.wait_for(r"speech-enrol: There is no microphone: the sound server has no "
                             r"input to record from\.")
            self.assertEqual(session.finish(), 1)
            piped = subprocess.run([sys.executable, "-B", TOOL], env=server.env,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True)
            self.assertEqual(piped.returncode, 1)
            self.assertEqual(piped.stdout, "")
            self.assertEqual(piped.stderr.strip().count("\n"), 0, piped.stderr)
            self.assertRegex(piped.stderr,
                             r"^speech-enrol: The guided session needs an interactive terminal")


if __name__ == "__main__":
    unittest.main()
