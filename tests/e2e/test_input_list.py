"""audio-input-list against a private sound server, with no server, with one that never answers,
one that answers slowly, and one whose listing holds a source that libpulse cannot read.

Each case checks the whole process boundary: the exact report on standard output, nothing on
standard error, exit status 0.
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pulse_fixture import NoServer, PipeSource  # noqa: E402
from slow_proxy import SlowProxy  # noqa: E402
from sound_server import KIND, SoundServer, without_a_server  # noqa: E402

PROGRAM = os.path.join(os.environ.get("TAVREL_BIN_DIR", "build/bin"), "audio-input-list")

# Generous limits that only catch a hang or a wait for a server being started; the program's
# actual speed is measured by the benchmark.
NO_SERVER_LIMIT = 5.0
SILENT_SERVER_LIMIT = 10.0


def run(env):
    started = time.monotonic()
    result = subprocess.run([PROGRAM], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=60)
    return result, time.monotonic() - started


class InputListAgainstPrivateServer(unittest.TestCase):
    def assert_clean(self, result):
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")

    def test_lists_every_source_that_is_not_a_monitor_in_server_order(self):
        sources = [
            PipeSource("desk_mic", channels=1, rate=16000, description="Desk Mic"),
            PipeSource("stereo_in", channels=2, rate=48000, sample_format="float32le",
                       description="Mikrofon «Bühne» – 麦克风 🎤"),
            PipeSource("array_6", channels=6, rate=44100, description="Array / 6 ch <lab>"),
        ]
        with SoundServer(sources, default_source="stereo_in") as server:
            result, _ = run(server.env)
        self.assert_clean(result)
        text = result.stdout.decode("utf-8")  # fails on anything but UTF-8
        report = json.loads(text)
        self.assertEqual(report, [
            {"uid": "desk_mic", "name": "Desk Mic", "inputChannels": 1},
            {"uid": "stereo_in", "name": "Mikrofon «Bühne» – 麦克风 🎤", "inputChannels": 2},
            {"uid": "array_6", "name": "Array / 6 ch <lab>", "inputChannels": 6},
        ])
        # Compact, raw UTF-8 and nothing after the closing bracket.
        self.assertEqual(text, json.dumps(report, ensure_ascii=False, separators=(",", ":")))
        self.assertIn("Mikrofon «Bühne» – 麦克风 🎤".encode("utf-8"), result.stdout)

    def test_server_with_only_the_output_monitor_gives_an_empty_array(self):
        with SoundServer([]) as server:
            result, _ = run(server.env)
        self.assert_clean(result)
        self.assertEqual(result.stdout, b"[]")

    def test_closed_standard_output_still_exits_with_status_0(self):
        with SoundServer([PipeSource("mic", description="Mic")]) as server:
            reader, writer = os.pipe()
            os.close(reader)  # every write now fails with EPIPE (and SIGPIPE by default)
            try:
                result = subprocess.run([PROGRAM], env=server.env, stdin=subprocess.DEVNULL,
                                        stdout=writer, stderr=subprocess.PIPE, timeout=60)
            finally:
                os.close(writer)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")

    def test_slow_server_still_gets_every_source_listed(self):
        # Each answer of the server comes 0.3 s late: the whole exchange takes about a second,
        # twice what a loaded machine was seen to need, and well inside the program's limit.
        sources = [PipeSource("desk_mic", description="Desk Mic"),
                   PipeSource("array_4", channels=4, description="Array")]
        with SoundServer(sources) as server, \
                SlowProxy(server.socket_path, 0.3, 0.3) as proxy:
            result, elapsed = run(dict(server.env, PULSE_SERVER=proxy.address))
        self.assert_clean(result)
        self.assertEqual(json.loads(result.stdout), [
            {"uid": "desk_mic", "name": "Desk Mic", "inputChannels": 1},
            {"uid": "array_4", "name": "Array", "inputChannels": 4},
        ])
        self.assertGreater(elapsed, 0.6, "the proxy held nothing back")

    @unittest.skipUnless(KIND == "pipewire", "PulseAudio takes no module argument of this size")
    def test_source_that_libpulse_cannot_read_keeps_the_sources_listed_before_it(self):
        # A property value over 64 KiB is more than libpulse reads: it gives up on the reply at
        # that source and drops the connection, so the sources after it cannot be had.
        with SoundServer([PipeSource("before", description="Before")]) as server:
            for name, description in (("huge", "x" * 65536), ("after", "After")):
                server.pactl("load-module", "module-pipe-source", f"source_name={name}",
                             f"file={os.path.join(server.dir, name)}.fifo", "channels=2",
                             f"source_properties=device.description={description}")
            result, _ = run(server.env)
            # The server holds all three (a full source list cannot be read through libpulse).
            modules = server.pactl("list", "short", "modules")
            for name in ("before", "huge", "after"):
                self.assertIn(f"source_name={name} ", modules)
        self.assert_clean(result)
        self.assertEqual(json.loads(result.stdout),
                         [{"uid": "before", "name": "Before", "inputChannels": 1}])

    @without_a_server
    def test_no_server_gives_an_empty_array_and_starts_none(self):
        with NoServer() as gone:
            result, elapsed = run(gone.env)
            runtime = gone.env["XDG_RUNTIME_DIR"]
            self.assertEqual(os.listdir(runtime), [], "something was set up for a server")
        self.assert_clean(result)
        self.assertEqual(result.stdout, b"[]")
        self.assertLess(elapsed, NO_SERVER_LIMIT)

    @without_a_server
    def test_server_that_never_answers_gives_an_empty_array(self):
        with NoServer() as gone, tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "native")
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as silent:
                silent.bind(path)
                silent.listen(8)  # connections complete in the backlog and are never served
                env = dict(gone.env, PULSE_SERVER=f"unix:{path}")
                result, elapsed = run(env)
        self.assert_clean(result)
        self.assertEqual(result.stdout, b"[]")
        self.assertLess(elapsed, SILENT_SERVER_LIMIT)


if __name__ == "__main__":
    unittest.main(verbosity=2)
