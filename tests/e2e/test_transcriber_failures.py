"""speech-transcriber when something is missing or goes away: no sound server, no microphone, no
model files, the server killed or the microphone removed while listening, and standard input at
its end from the start. Every run ends with "ended" and exit status 0, nothing on standard error."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import NoServer, PipeSource  # noqa: E402
from sound_server import KIND, SoundServer, without_a_server  # noqa: E402
from transcriber_support import PROGRAM, SLOW, Run, check_run  # noqa: E402


class StartFailureTest(unittest.TestCase):
    def _expect_error(self, run, message_start, within):
        status = run.finish(30 * SLOW)
        info = run.describe()
        check_run(self, run, status)
        self.assertEqual(run.types(), ["error", "ended"], info)
        ended_at, _ = run.first("ended")
        self.assertTrue(run.first("error")[1]["message"].startswith(message_start), info)
        self.assertLess(ended_at - run.started, within, info)

    @without_a_server
    def test_no_sound_server(self):
        with NoServer() as gone:
            run = Run(gone.env)
            self._expect_error(run, "Could not start microphone: Connection refused", 2 * SLOW)

    def test_server_without_a_microphone(self):
        # Only an output, whose monitor is not a microphone; and no source at all.
        for null_sink in (True, False):
            with self.subTest(null_sink=null_sink), SoundServer([], null_sink=null_sink) as server:
                self._expect_error(Run(server.env), "No microphone input is available", 2 * SLOW)

    def test_model_files_missing(self):
        folder = tempfile.mkdtemp(prefix="tavrel-nomodel-")
        try:
            os.mkdir(os.path.join(folder, "bin"))
            program = os.path.join(folder, "bin", "speech-transcriber")
            shutil.copy(PROGRAM, program)
            with SoundServer([PipeSource("mic")], default_source="mic") as server:
                self._expect_error(Run(server.env, program=program),
                                   "Speech recognition is unavailable", 2 * SLOW)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class LossWhileListeningTest(unittest.TestCase):
    def _listen_then(self, take_away, message_start):
        with SoundServer([PipeSource("mic")], default_source="mic") as server:
            server.start_feeder("mic")
            run = Run(server.env)
            self.assertIsNotNone(run.wait_for("ready", 10 * SLOW), run.describe())
            time.sleep(0.5)
            gone_at = time.monotonic()
            take_away(server)
            status = run.finish(30 * SLOW)
            info = run.describe()
            check_run(self, run, status)
            self.assertEqual(run.types(), ["ready", "error", "ended"], info)
            error_at, error = run.first("error")
            self.assertTrue(error["message"].startswith(message_start), info)
            self.assertLess(error_at - gone_at, 1.0 * SLOW, info)

    def test_server_killed(self):
        # PipeWire's server is two daemons: pipewire-pulse, which the program talks to, and
        # pipewire behind it, which runs the graph; losing either one loses the server.
        daemons = ("pipewire-pulse", "pipewire") if KIND == "pipewire" else ("pulseaudio",)
        for daemon in daemons:
            with self.subTest(daemon):
                self._listen_then(
                    lambda server: os.kill(server.pids[daemon] if KIND == "pipewire"
                                           else server.pid, signal.SIGKILL),
                    "Lost the connection to the sound server")

    def test_microphone_removed(self):
        def unload(server):
            subprocess.run(["pactl", "unload-module", "module-pipe-source"], env=server.env,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._listen_then(unload, "The microphone was removed")


class StandardInputAtEndTest(unittest.TestCase):
    def test_run_is_over_within_about_four_seconds(self):
        with SoundServer([PipeSource("mic")], default_source="mic") as server:
            server.start_feeder("mic")
            run = Run(server.env, stdin_eof=True)
            status = run.finish(30 * SLOW)
            info = run.describe()
            check_run(self, run, status)
            ended_at, _ = run.first("ended")
            self.assertLess(ended_at - run.started, 4.0 + 1.0 * SLOW, info)
            # Either the stop came first and the grace period ran out, or the recogniser
            # finished the little audio it had.
            self.assertIn(run.types()[-2], ("final", "error"), info)
            if run.types()[-2] == "error":
                self.assertEqual(run.first("error")[1]["message"],
                                 "Speech recognition timed out", info)


if __name__ == "__main__":
    unittest.main()
