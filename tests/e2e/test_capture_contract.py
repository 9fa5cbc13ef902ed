"""The capture engines' contract (tests/linux/capture_contract_test.cpp) for the libpulse engine:
each case against a private server of its own, whose default source is a pipe source of one float
channel at 48 kHz that the test binary writes into."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import PipeSource  # noqa: E402
from sound_server import SoundServer  # noqa: E402

TEST_BINARY = os.path.join(os.environ.get("TAVREL_BUILD_DIR", "build"), "tests", "linux",
                           "linux_capture_contract_test")
CASES = [
    "TapBuffersArriveInOrderWholeAndWithNothingLost",
    "CaptureThatStopsByItselfIsToldOnce",
    "AStopTheCoreAskedForIsNeverTold",
    "QuietBuffersAllocateNothingOnTheTapsThread",
]


class CaptureContractTest(unittest.TestCase):
    def test_the_libpulse_engine_keeps_the_contract(self):
        for case in CASES:
            microphone = PipeSource("mic", channels=1, rate=48000, sample_format="float32le")
            with self.subTest(case=case), SoundServer([microphone],
                                                      default_source="mic") as server:
                env = dict(server.env, TAVREL_CONTRACT_FIFO=server.fifo("mic"))
                result = subprocess.run(
                    [TEST_BINARY, f"--gtest_filter=Engines/CaptureContract.{case}/pulse"],
                    env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                    timeout=120)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("[  PASSED  ] 1 test", result.stdout, result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
