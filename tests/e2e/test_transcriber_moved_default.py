"""speech-transcriber follows its recording stream when the sound server moves it: the default
source changes while listening, the server moves the stream to the new one, the old microphone
is then unplugged, and the run goes on to the final transcript of what is said into the new one.
Unplugging the microphone that is being recorded still ends the run (test_transcriber_failures)."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import PipeSource, silence  # noqa: E402
from sound_server import SoundServer  # noqa: E402
from transcriber_support import SLOW, Run, check_run, words  # noqa: E402

INSTRUCTION = "go to cue twelve"
TRANSCRIPT = "go to cue 12"  # the instruction as the host receives it


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class MovedDefaultTest(unittest.TestCase):
    def test_new_default_then_old_microphone_unplugged_the_run_goes_on(self):
        old, new = PipeSource("old_mic"), PipeSource("new_mic")
        with SoundServer([old, new], default_source="old_mic") as server:
            server.start_feeder("old_mic")
            feeder = server.start_feeder("new_mic")
            run = Run(server.env)
            self.assertIsNotNone(run.wait_for("ready", 10 * SLOW), run.describe())
            self.assertEqual(server.recorded_sources(), ["old_mic"], run.describe())

            server.set_default_source("new_mic")
            self.assertTrue(wait_until(lambda: server.recorded_sources() == ["new_mic"], 2.0),
                            f"the server did not move the stream: {server.recorded_sources()}")
            server.unload_source("old_mic")
            time.sleep(0.3)
            feeder.queue(silence(new, 0.2) + server.speech_audio("new_mic", INSTRUCTION))

            status = run.finish(30 * SLOW)
            info = run.describe()
            check_run(self, run, status)
            types = run.types()
            self.assertEqual(types[0], "ready", info)
            self.assertEqual(types[-2], "final", info)
            self.assertNotIn("error", types, info)
            _, final = run.first("final")
            self.assertEqual(words(final["transcript"]), words(TRANSCRIPT), info)


if __name__ == "__main__":
    unittest.main()
