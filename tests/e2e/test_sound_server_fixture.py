"""The private sound server itself: it is the server this run names, clients reach it and only it,
and none of its processes outlives the test, whether the test passes, fails or is killed."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import PipeSource  # noqa: E402
from sound_server import KIND, SoundServer  # noqa: E402

SERVER_NAMES = {"pulseaudio": "pulseaudio", "pipewire": "PulseAudio (on PipeWire"}


def server_processes(server) -> set[int]:
    """Every process the server consists of: for PipeWire all of its launcher's session (the bus,
    the three daemons, the launcher's shell), for PulseAudio the one daemon."""
    launcher = getattr(server, "_launcher", None)
    if launcher is None:
        return {server.pid}
    found = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == launcher.pid and fields[0] != "Z":  # session id, state
                found.add(int(entry))
    return found


def alive(pids: set[int]) -> set[int]:
    """The processes that still run (a zombie has ended and only waits for its parent)."""
    running = set()
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    running.add(pid)
        except OSError:
            pass
    return running


def wait_gone(pids: set[int], timeout: float = 10.0) -> set[int]:
    deadline = time.monotonic() + timeout
    while alive(pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return alive(pids)


class SoundServerFixtureTest(unittest.TestCase):
    def test_clients_reach_the_named_server_and_see_its_sources(self):
        sources = [PipeSource("mic", description="Desk Mic"), PipeSource("line", channels=2)]
        with SoundServer(sources, default_source="mic") as server:
            info = subprocess.run(["pactl", "info"], env=server.env, capture_output=True,
                                  check=True, text=True).stdout
            listed = subprocess.run(["pactl", "list", "short", "sources"], env=server.env,
                                    capture_output=True, check=True, text=True).stdout
        self.assertIn(f"Server Name: {SERVER_NAMES[KIND]}", info)
        self.assertIn(f"Server String: unix:{server.socket_path}", info)
        self.assertIn("Default Source: mic", info)
        names = [line.split("\t")[1] for line in listed.splitlines()]
        self.assertEqual([n for n in names if not n.endswith(".monitor")], ["mic", "line"])

    def test_no_process_outlives_the_server(self):
        for ending in ("stopped", "test_failed"):
            with self.subTest(ending):
                pids = set()
                try:
                    with SoundServer([PipeSource("mic")], default_source="mic") as server:
                        server.start_feeder("mic")
                        pids = server_processes(server)
                        self.assertTrue(alive(pids), pids)
                        if ending == "test_failed":
                            raise AssertionError("a failing test")
                except AssertionError as failure:
                    if str(failure) != "a failing test":
                        raise
                self.assertEqual(wait_gone(pids), set())

    def test_no_process_outlives_a_killed_test(self):
        # A test process that is killed outright runs no clean-up of its own.
        child = subprocess.Popen(
            [sys.executable, "-B", "-c", textwrap.dedent(f"""
                import json, sys, time
                sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
                from pulse_fixture import PipeSource
                from sound_server import SoundServer
                from test_sound_server_fixture import server_processes
                server = SoundServer([PipeSource("mic")], default_source="mic")
                server.start()
                server.start_feeder("mic")
                print(json.dumps(sorted(server_processes(server))), flush=True)
                time.sleep(60)
            """)], stdout=subprocess.PIPE, env=dict(os.environ, TAVREL_SOUND_SERVER=KIND))
        try:
            pids = set(json.loads(child.stdout.readline()))
            self.assertTrue(alive(pids), pids)
        finally:
            os.kill(child.pid, signal.SIGKILL)
            child.wait()
            child.stdout.close()
        self.assertEqual(wait_gone(pids), set())


if __name__ == "__main__":
    unittest.main(verbosity=2)
