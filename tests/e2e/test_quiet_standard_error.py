"""Both programs keep standard error empty whatever the libraries they load would print there:
libpulse's complaint about a missing cookie (HOME unset, missing, or a folder without
.config/pulse), about an unknown key in client.conf, and its debug lines under PULSE_LOG."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import PipeSource  # noqa: E402
from sound_server import SoundServer  # noqa: E402
from transcriber_support import SLOW, Run, check_run  # noqa: E402

LIST_PROGRAM = os.path.join(os.environ.get("TAVREL_BIN_DIR", "build/bin"), "audio-input-list")


def without_home(env, server):
    env.pop("HOME", None)


def home(path):
    def change(env, server):
        env["HOME"] = path
    return change


def bad_client_conf(env, server):
    path = os.path.join(server.dir, "bad-client.conf")
    with open(path, "w", encoding="utf-8") as f:
        f.write("autospawn = no\nenable-shm = no\nno-such-setting = 1\n")
    env["PULSE_CLIENTCONFIG"] = path


def debug_log(env, server):
    env["PULSE_LOG"] = "4"


CASES = [
    ("home_unset", without_home),
    ("home_missing", home("/nonexistent/tavrel-home")),
    ("home_without_pulse_config", home("/proc")),
    ("unknown_client_conf_key", bad_client_conf),
    ("pulse_debug_log", debug_log),
]


class QuietStandardErrorTest(unittest.TestCase):
    def test_library_messages_never_reach_standard_error(self):
        with SoundServer([PipeSource("mic")], default_source="mic") as server:
            server.start_feeder("mic")
            for name, change in CASES:
                env = dict(server.env)
                change(env, server)
                with self.subTest(name, program="audio-input-list"):
                    result = subprocess.run([LIST_PROGRAM], env=env, stdin=subprocess.DEVNULL,
                                            capture_output=True, timeout=60 * SLOW)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    # Still the server's sources: the setting bothered only the messages.
                    self.assertEqual([d["uid"] for d in json.loads(result.stdout)], ["mic"])
                with self.subTest(name, program="speech-transcriber"):
                    run = Run(env, stdin_eof=True)
                    status = run.finish(30 * SLOW)
                    check_run(self, run, status)
                    # The run reached the microphone; it ends on the stop at end of input.
                    self.assertEqual(run.types()[0], "ready", run.describe())

    def test_the_messages_are_really_written_where_the_test_looks(self):
        # The cases above stand for something only if libpulse prints there in them.
        with SoundServer([PipeSource("mic")], default_source="mic") as server:
            env = dict(server.env)
            home("/proc")(env, server)
            debug_log(env, server)
            result = subprocess.run(["pactl", "info"], env=env, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=60)
            self.assertNotEqual(result.stderr, b"")


if __name__ == "__main__":
    unittest.main()
