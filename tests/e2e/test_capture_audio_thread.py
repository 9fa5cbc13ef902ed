"""The capture engine's audio thread on a quiet microphone of sixteen channels allocates nothing:
runs the counting test binary against a private server whose default source is that microphone."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import SinkMicrophone  # noqa: E402
from sound_server import SoundServer  # noqa: E402

TEST_BINARY = os.path.join(os.environ.get("TAVREL_BUILD_DIR", "build"), "tests", "linux",
                           "linux_capture_audio_thread_test")


class CaptureAudioThreadTest(unittest.TestCase):
    def test_quiet_buffers_of_sixteen_channels_allocate_nothing(self):
        microphone = SinkMicrophone("iface", channels=16, rate=48000)
        with SoundServer(sink_microphones=[microphone], default_source="iface") as server:
            env = dict(server.env, TAVREL_EXPECT_CHANNELS=str(microphone.channels))
            result = subprocess.run([TEST_BINARY], env=env, stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("[  PASSED  ] 1 test", result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
