"""speech-transcriber under each way a host hands over standard input: a pipe, blocking or made
non-blocking by the host (as event loops do), a non-blocking pty, a descriptor left closed, and
/dev/null. Input that stays open and silent lets the run hear the instruction to its end, whatever
the descriptor's mode, and the host's mode is left as it was; input at its end from the start
stops the run at once. A standard output that the host left closed gets /dev/null, never one of
the program's own descriptors."""

import fcntl
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import LEAD_IN, PipeSource  # noqa: E402
from sound_server import SoundServer  # noqa: E402
from transcriber_support import PROGRAM, SLOW, Run, check_run, words  # noqa: E402

INSTRUCTION = "go to cue twelve"
TRANSCRIPT = "go to cue 12"  # the instruction as the host receives it
TIMED_OUT = "Speech recognition timed out"


class HandOver:
    """Standard input as one host hands it over: what Popen is given, the command line, the host's
    own descriptors that stay open while the run lasts, and the one whose non-blocking mode (shared
    with the program's) must be left set."""

    def __init__(self, stdin=None, command=None, keep=(), non_blocking=None):
        self.stdin = stdin
        self.command = command
        self.keep = list(keep)
        self.non_blocking = non_blocking

    def close(self):
        for fd in {*self.keep, *([self.stdin] if isinstance(self.stdin, int) and
                                 self.stdin >= 0 else [])}:
            os.close(fd)


def set_non_blocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
    return fd


def pipe(non_blocking):
    def make():
        read_end, write_end = os.pipe()
        if non_blocking:
            set_non_blocking(read_end)
        return HandOver(stdin=read_end, keep=[write_end],
                        non_blocking=read_end if non_blocking else None)
    return make


def non_blocking_pty():
    controller, terminal = os.openpty()
    set_non_blocking(terminal)
    return HandOver(stdin=terminal, keep=[controller], non_blocking=terminal)


def closed():
    return HandOver(stdin=subprocess.DEVNULL, command=["sh", "-c", 'exec "$0" <&-', PROGRAM])


def dev_null():
    return HandOver(stdin=subprocess.DEVNULL)


def open_files(pid):
    """What each descriptor of the process refers to, by its number."""
    folder = f"/proc/{pid}/fd"
    found = {}
    for fd in os.listdir(folder):
        try:
            found[fd] = os.readlink(os.path.join(folder, fd))
        except FileNotFoundError:  # closed meanwhile
            pass
    return found


HEARS_THE_INSTRUCTION = "hears the instruction"
ENDS_AT_ONCE = "ends at once"

CASES = [
    ("blocking_pipe", pipe(False), HEARS_THE_INSTRUCTION),
    ("non_blocking_pipe", pipe(True), HEARS_THE_INSTRUCTION),
    ("non_blocking_pty", non_blocking_pty, HEARS_THE_INSTRUCTION),
    ("closed", closed, ENDS_AT_ONCE),
    ("dev_null", dev_null, ENDS_AT_ONCE),
]


class StandardInputTest(unittest.TestCase):
    def test_each_way_of_handing_over_standard_input_gives_its_outcome(self):
        source = PipeSource("mic")
        for name, hand_over, outcome in CASES:
            with self.subTest(name), SoundServer([source], default_source="mic") as server:
                feeder = server.start_feeder("mic")
                speech = server.speech_audio("mic", INSTRUCTION, lead_in=LEAD_IN)
                given = hand_over()
                try:
                    run = Run(server.env, stdin=given.stdin, command=given.command)
                    ready = run.wait_for("ready", 10 * SLOW)
                    feeder.queue(speech)
                    status = run.finish(30 * SLOW)
                    info = run.describe()
                    check_run(self, run, status)
                    self.assertIsNotNone(ready, info)
                    last = run.events[-2][1]
                    if outcome == HEARS_THE_INSTRUCTION:
                        self.assertEqual(last["type"], "final", info)
                        self.assertEqual(words(last["transcript"]), words(TRANSCRIPT), info)
                    else:
                        # Stopped before the instruction could be heard: nothing was said by then.
                        self.assertIn(last, [{"type": "final", "transcript": ""},
                                             {"type": "error", "message": TIMED_OUT}], info)
                        self.assertLess(run.events[-1][0] - ready, 5.0 * SLOW, info)
                    if given.non_blocking is not None:
                        flags = fcntl.fcntl(given.non_blocking, fcntl.F_GETFL)
                        self.assertTrue(flags & os.O_NONBLOCK, "the host's mode was changed")
                finally:
                    given.close()

    def test_a_closed_standard_output_is_dev_null_not_one_of_the_programs_own(self):
        with SoundServer([PipeSource("mic")], default_source="mic") as server:
            server.start_feeder("mic")
            proc = subprocess.Popen(["sh", "-c", 'exec "$0" >&-', PROGRAM], env=server.env,
                                    stdin=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                # Once the program talks to the server, it has opened what it opens first.
                deadline = time.monotonic() + 10 * SLOW
                while time.monotonic() < deadline and not any(
                        target.startswith("socket:") for target in open_files(proc.pid).values()):
                    time.sleep(0.01)
                standard_output = open_files(proc.pid).get("1")
            finally:
                proc.stdin.write(b"\n")
                proc.stdin.close()
                err = proc.stderr.read()
                proc.stderr.close()
                status = proc.wait(30 * SLOW)
            self.assertEqual(standard_output, "/dev/null")
            self.assertEqual((status, err), (0, b""))


if __name__ == "__main__":
    unittest.main()
