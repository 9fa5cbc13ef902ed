"""speech-transcriber listens to the default source only, and ends by itself: a quiet microphone
gives "No speech was detected" about 12 s after "ready", whatever other sources hear; a loud one
ends the audio once it falls quiet."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import PipeSource, tone  # noqa: E402
from sound_server import SoundServer  # noqa: E402
from transcriber_support import SLOW, Run, check_run  # noqa: E402


def sources():
    # The default microphone, and another source that is loud the whole time.
    return [PipeSource("other", channels=1, rate=16000),
            PipeSource("mic", channels=2, rate=48000)]


class SilenceTest(unittest.TestCase):
    def test_quiet_microphone_ends_with_no_speech_detected(self):
        with SoundServer(sources(), default_source="mic") as server:
            mic = server.start_feeder("mic")
            other = server.start_feeder("other")
            other.queue(tone(server.sources["other"], 20.0, amplitude=0.5))
            run = Run(server.env)
            ready = run.wait_for("ready", 10 * SLOW)
            self.assertIsNotNone(ready, run.describe())
            # A faint hum stays under the voice threshold.
            mic.queue(tone(server.sources["mic"], 3.0, amplitude=0.01))
            status = run.finish(30 * SLOW)
            info = run.describe()
            check_run(self, run, status)
            self.assertEqual(run.types()[-2], "error", info)
            error_at, error = run.first("error")
            self.assertEqual(error["message"], "No speech was detected", info)
            # "ready" is timed when this process reads it, a little after the start instant.
            self.assertGreater(error_at - ready, 11.8, info)
            self.assertLess(error_at - ready, 12.0 + 0.6 * SLOW, info)

    def test_loud_microphone_counts_as_voice_and_the_quiet_after_it_ends_the_audio(self):
        with SoundServer(sources(), default_source="mic") as server:
            mic = server.start_feeder("mic")
            server.start_feeder("other")
            run = Run(server.env)
            self.assertIsNotNone(run.wait_for("ready", 10 * SLOW), run.describe())
            mic.queue(tone(server.sources["mic"], 1.0, amplitude=0.5))
            status = run.finish(30 * SLOW)
            info = run.describe()
            check_run(self, run, status)
            # A tone holds no words: a final transcript, or the grace period running out.
            self.assertIn(run.types()[-2], ("final", "error"), info)
            if run.types()[-2] == "error":
                self.assertEqual(run.first("error")[1]["message"],
                                 "Speech recognition timed out", info)
            ended_at, _ = run.first("ended")
            self.assertLess(ended_at - run.started, 8.0 * SLOW, info)


if __name__ == "__main__":
    unittest.main()
