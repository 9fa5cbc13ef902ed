"""speech-transcriber on a microphone that stays quiet: "No speech was detected" about 12 s after
"ready", then "ended"."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import PipeSource, PulseServer, tone  # noqa: E402
from transcriber_support import SLOW, Run, check_run  # noqa: E402


class SilenceTest(unittest.TestCase):
    def test_quiet_microphone_ends_with_no_speech_detected(self):
        source = PipeSource("mic", channels=2, rate=48000)
        with PulseServer([source], default_source="mic") as server:
            feeder = server.start_feeder("mic")
            run = Run(server.env)
            ready = run.wait_for("ready", 10 * SLOW)
            self.assertIsNotNone(ready, run.describe())
            # A faint hum stays under the voice threshold.
            feeder.queue(tone(source, 3.0, amplitude=0.01))
            status = run.finish(30 * SLOW)
            info = run.describe()
            check_run(self, run, status)
            self.assertEqual(run.types()[-2], "error", info)
            error_at, error = run.first("error")
            self.assertEqual(error["message"], "No speech was detected", info)
            # "ready" is timed when this process reads it, a little after the start instant.
            self.assertGreater(error_at - ready, 11.8, info)
            self.assertLess(error_at - ready, 12.0 + 0.6 * SLOW, info)


if __name__ == "__main__":
    unittest.main()
