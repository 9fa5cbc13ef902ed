"""speech-transcriber ended by a signal: SIGTERM, SIGINT and SIGHUP end it at once, in the middle of
speech, with no "final" and no "ended". A host that reads no "ended" knows the run was cancelled.
A signal that the parent passes down as ignored stays ignored: a shell's background job, started
with SIGINT and SIGQUIT ignored, runs to its own end."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import LEAD_IN, PipeSource  # noqa: E402
from sound_server import SoundServer  # noqa: E402
from transcriber_support import SLOW, Run, check_run, words  # noqa: E402

SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def start_with_signals(env, disposition=signal.SIG_DFL, signals=SIGNALS):
    """Starts the program as a host would, with the signals at their default action (a test
    runner may have started this process with SIGINT ignored, which a child inherits), or as
    `disposition` says."""
    saved = {sig: signal.signal(sig, disposition) for sig in signals}
    try:
        return Run(env)
    finally:
        for sig, handler in saved.items():
            signal.signal(sig, handler)


class SignalTest(unittest.TestCase):
    def test_signal_ends_the_run_at_once_without_ended(self):
        for sig in SIGNALS:
            with self.subTest(sig.name), SoundServer([PipeSource("mic")],
                                                     default_source="mic") as server:
                feeder = server.start_feeder("mic")
                run = start_with_signals(server.env)
                self.assertIsNotNone(run.wait_for("ready", 10 * SLOW), run.describe())
                feeder.queue(server.speech_audio("mic", "go to cue twelve and fade channel three"))
                self.assertIsNotNone(run.wait_for("partial", 10 * SLOW), run.describe())
                sent = time.monotonic()
                run.proc.send_signal(sig)
                status = run.finish(10 * SLOW)
                ended = time.monotonic()
                info = run.describe()
                self.assertEqual(status, -sig, info)  # ended by the signal itself
                self.assertLess(ended - sent, 1.0 * SLOW, info)
                self.assertEqual(run.stderr, b"", info)
                self.assertEqual(run.bad_lines, [], info)
                types = run.types()
                self.assertEqual(types[0], "ready", info)
                self.assertEqual(set(types[1:]), {"partial"}, info)


    def test_signals_ignored_by_the_parent_stay_ignored_and_the_run_goes_to_its_end(self):
        # As a shell that runs a script starts a job in the background (`&`).
        ignored = (signal.SIGINT, signal.SIGQUIT)
        with SoundServer([PipeSource("mic")], default_source="mic") as server:
            feeder = server.start_feeder("mic")
            run = start_with_signals(server.env, signal.SIG_IGN, ignored)
            self.assertIsNotNone(run.wait_for("ready", 10 * SLOW), run.describe())
            feeder.queue(server.speech_audio("mic", "go to cue twelve", lead_in=LEAD_IN))
            self.assertIsNotNone(run.wait_for("partial", 10 * SLOW), run.describe())
            for sig in ignored:
                run.proc.send_signal(sig)
            status = run.finish(30 * SLOW)
            info = run.describe()
            check_run(self, run, status)
            self.assertEqual(run.types()[-2], "final", info)
            self.assertEqual(words(run.first("final")[1]["transcript"]), ["go", "to", "cue", "12"],
                             info)


if __name__ == "__main__":
    unittest.main(verbosity=2)
