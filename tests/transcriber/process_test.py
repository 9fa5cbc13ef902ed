"""The real entry point as a whole process, on the simulated platform.

Checks what the host sees: the lines on standard output, an empty standard error, exit status 0
and "ended" as the last line, for each way standard input can behave.
"""
import fcntl
import json
import os
import resource
import subprocess
import sys
import threading
import time
import unittest

PROGRAM = sys.argv.pop(1)
TIMED_OUT = {"type": "error", "message": "Speech recognition timed out"}
SPEECH_RUN = [{"type": "ready"},
              {"type": "partial", "transcript": "channel"},
              {"type": "partial", "transcript": "channel five at"},
              {"type": "final", "transcript": "channel five at full"},
              {"type": "ended"}]
# Linux alone lets a program set a pipe's size (older Pythons do not name the command).
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031 if sys.platform.startswith("linux") else None)


def pipe_with_room(room):
    """A pipe whose write end takes about `room` more bytes, and the bytes waiting in it. Linux
    makes the pipe 4096 bytes; elsewhere the pipe is filled until it takes no more, and room is
    made by reading back from it (a system that frees room only in larger steps leaves none, and
    the program waits all the same)."""
    read_end, write_end = os.pipe()
    if F_SETPIPE_SZ is not None:
        assert fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096) == 4096
        filler = b"x" * (4096 - room - 1) + b"\n"
        os.write(write_end, filler)
        return read_end, write_end, filler
    os.set_blocking(write_end, False)
    size, full = 65536, 0
    while size:
        try:
            full += os.write(write_end, b"x" * size)
        except BlockingIOError:
            size //= 2
    os.set_blocking(write_end, True)
    os.read(read_end, room)
    return read_end, write_end, b"x" * (full - room)


def run(scenario, stdin_bytes=b"", keep_open=False, timeout=120):
    """Runs one process; with keep_open, standard input stays open and silent until it exits."""
    proc = subprocess.Popen([PROGRAM, scenario], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if keep_open:
        out, err = proc.stdout.read(), proc.stderr.read()
        proc.wait(timeout=timeout)
        proc.stdin.close()
        proc.stdout.close()
        proc.stderr.close()
    else:
        out, err = proc.communicate(stdin_bytes, timeout=timeout)
    return proc.returncode, out, err


class ProcessRun(unittest.TestCase):
    def events(self, out):
        self.assertTrue(out.endswith(b"\n"), out)
        events = [json.loads(line) for line in out.decode("utf-8").splitlines()]
        self.assertEqual(events[-1], {"type": "ended"})
        self.assertEqual([e["type"] for e in events].count("ended"), 1)
        return events

    def test_input_at_its_end_before_any_permission_answer_times_out(self):
        code, out, err = run("pending", b"")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.events(out), [TIMED_OUT, {"type": "ended"}])

    def test_input_at_its_end_while_capture_is_starting(self):
        code, out, err = run("speech", b"")
        self.assertEqual((code, err), (0, b""))
        events = self.events(out)
        # The stop line lands before or just after capture starts; either way the run ends on
        # the grace period or on the final transcript, never on its own end-of-speech policy.
        self.assertIn(events[-2], [TIMED_OUT, {"type": "final", "transcript": "channel five at full"}])

    def test_several_lines_stop_once(self):
        code, out, err = run("pending", b"stop\nstop again\nand more\n")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.events(out), [TIMED_OUT, {"type": "ended"}])

    def test_an_endless_line_does_not_grow_memory(self):
        # Written in chunks, so that the test itself stays small when the child is forked.
        proc = subprocess.Popen([PROGRAM, "pending"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        chunk = b"x" * (1 << 20)

        def feed():
            for _ in range(128):
                proc.stdin.write(chunk)
            proc.stdin.write(b"\n")
            proc.stdin.close()

        writer = threading.Thread(target=feed)
        writer.start()
        out, err = proc.stdout.read(), proc.stderr.read()
        proc.wait(timeout=120)
        writer.join()
        proc.stdout.close()
        proc.stderr.close()
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertEqual(self.events(out), [TIMED_OUT, {"type": "ended"}])
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.assertLess(peak_kib, 100 << 10, "the stop line was kept in memory")

    def test_open_silent_input_ends_by_itself_with_the_final(self):
        code, out, err = run("speech", keep_open=True)
        self.assertEqual((code, err), (0, b""))
        events = self.events(out)
        self.assertEqual(events[0], {"type": "ready"})
        self.assertIn({"type": "partial", "transcript": "channel"}, events)
        self.assertEqual(events[-2], {"type": "final", "transcript": "channel five at full"})

    def test_open_silent_input_and_quiet_is_no_speech(self):
        code, out, err = run("silence", keep_open=True)
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.events(out), [{"type": "ready"},
                                            {"type": "error", "message": "No speech was detected"},
                                            {"type": "ended"}])

    def test_refusal_is_written_and_exit_status_is_zero(self):
        code, out, err = run("deny", keep_open=True)
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(out, b'{"type":"error","message":"Speech recognition permission was not'
                              b' granted"}\n{"type":"ended"}\n')

    def test_host_closing_standard_output_does_not_kill_the_run(self):
        proc = subprocess.Popen([PROGRAM, "speech"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdout.close()
        err = proc.communicate(timeout=120)[1]
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(err, b"")


class HostPipe(unittest.TestCase):
    """Standard output as hosts leave it: a pipe, maybe non-blocking and as small as the system
    allows, that the host reads only after a while, or whose reader has gone."""

    CASES = [
        # name, non-blocking write end, the host reads, room left in a full pipe (0: empty)
        ("blocking_read_late", False, True, 0),
        # Full but for a few bytes: the very first line finds no room.
        ("non_blocking_full_read_late", True, True, 8),
        ("non_blocking_full_reader_gone", True, False, 8),
        ("blocking_reader_gone", False, False, 0),
    ]

    def test_every_line_arrives_whole_and_in_order_unless_the_reader_is_gone(self):
        for name, non_blocking, reads, room in self.CASES:
            with self.subTest(name):
                if room:
                    read_end, write_end, filler = pipe_with_room(room)
                else:
                    (read_end, write_end), filler = os.pipe(), b""
                if non_blocking:
                    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
                    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
                if not reads:
                    os.close(read_end)
                proc = subprocess.Popen([PROGRAM, "speech"], stdin=subprocess.PIPE,
                                        stdout=write_end, stderr=subprocess.PIPE)
                os.close(write_end)
                out = b""
                if reads:
                    # The host reads only once the program has had to wait for it (the run
                    # itself takes under a second of real time when nothing holds it up).
                    time.sleep(1.5)
                    with os.fdopen(read_end, "rb") as reader:
                        out = reader.read()
                err = proc.communicate(timeout=120)[1]
                self.assertEqual((proc.returncode, err), (0, b""))
                if reads:
                    self.assertTrue(out.startswith(filler))
                    self.assertEqual(ProcessRun.events(self, out[len(filler):]), SPEECH_RUN)


if __name__ == "__main__":
    unittest.main(verbosity=2)
