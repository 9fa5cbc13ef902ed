"""speech-transcriber against a server that is slow to answer: a proxy holds back every chunk the
server sends. Reaching the server, asking for the default source and opening the stream share
one limit of 3 s, so a run is listening, or has ended with an error, about 3 s after it starts,
however slow the server; it never waits out a limit per step."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import PipeSource  # noqa: E402
from slow_proxy import SlowProxy  # noqa: E402
from sound_server import SoundServer  # noqa: E402
from transcriber_support import SLOW, Run, check_run  # noqa: E402

STARTUP_LIMIT = 3.0
# The process's own start before the first request, and the scheduling of a loaded machine.
MARGIN = 1.0 * SLOW

# (the shortest and longest hold of each chunk from the server, what the start-up may end in)
ROWS = [
    # Too slow for a start-up of any length: the limit ends it.
    (0.9, 1.4, {"error"}),
    # About as slow as the limit: either outcome, but within it.
    (0.3, 0.6, {"ready", "error"}),
    # Slow, but well inside the limit: the run listens.
    (0.05, 0.15, {"ready"}),
]


class SlowServerTest(unittest.TestCase):
    def test_the_start_up_ends_within_one_limit(self):
        for shortest, longest, outcomes in ROWS:
            with self.subTest(hold=(shortest, longest)), SoundServer(
                    [PipeSource("mic")], default_source="mic") as server, SlowProxy(
                        server.socket_path, shortest, longest) as proxy:
                server.start_feeder("mic")
                run = Run(dict(server.env, PULSE_SERVER=proxy.address))
                first = run.wait_for("ready", STARTUP_LIMIT + MARGIN)
                if first is None:
                    first = run.wait_for("error", 0.1)
                info = run.describe()
                self.assertIsNotNone(first, info)
                self.assertLess(first - run.started, STARTUP_LIMIT + MARGIN, info)
                kind = run.events[0][1]["type"]
                self.assertIn(kind, outcomes, info)
                if kind == "ready":
                    run.stop_line()
                status = run.finish(30 * SLOW)
                info = run.describe()
                check_run(self, run, status)
                if kind == "error":
                    self.assertEqual(run.types(), ["error", "ended"], info)
                    self.assertEqual(run.first("error")[1]["message"],
                                     "Could not start microphone: Timeout", info)


if __name__ == "__main__":
    unittest.main(verbosity=2)
