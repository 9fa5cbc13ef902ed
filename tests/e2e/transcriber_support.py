"""Running speech-transcriber against a private sound server, for the end-to-end tests.

A `Run` starts the program with the server's environment, timestamps every line of its event
stream as it arrives, and keeps its standard error; `check_run` asserts what every run must show.
Times are seconds on the monotonic clock of this process.
"""

from __future__ import annotations

import array
import json
import math
import os
import shutil
import subprocess
import sys
import threading
import time
from typing import Optional

from pulse_fixture import PipeSource

PROGRAM = os.path.join(os.environ.get("TAVREL_BIN_DIR", "build/bin"), "speech-transcriber")
# Sanitized builds run several times slower; timing bounds stretch by this much.
SLOW = 4.0 if os.environ.get("TAVREL_SANITIZE") else 1.0
VOICE_THRESHOLD = 0.012
TAP_FRAMES = 1024


def program_without_neural_model(folder: str, program: str = PROGRAM) -> str:
    """A copy of `program` in `folder`/bin beside links to the models it finds, the neural one
    left out: the lighting model's engine then serves it, as it does where no neural model is
    installed. Returns the copy's path; the program finds its models beside its own folder."""
    built = os.path.join(os.path.dirname(os.path.abspath(program)), "..", "share", "tavrel-speech")
    os.makedirs(os.path.join(folder, "bin"))
    copy = os.path.join(folder, "bin", os.path.basename(program))
    shutil.copy(program, copy)
    share = os.path.join(folder, "share", "tavrel-speech")
    os.makedirs(share)
    for name in os.listdir(built):
        if name != "neural":
            os.symlink(os.path.abspath(os.path.join(built, name)), os.path.join(share, name))
    return copy


class Run:
    """One process of speech-transcriber and its event stream."""

    def __init__(self, env: dict, program: str = PROGRAM, stdin_eof: bool = False,
                 stdin=None, command: Optional[list[str]] = None) -> None:
        """`stdin`, when given, is the standard input as Popen takes it (a descriptor, say), and
        `command` the command line that starts `program` (a shell that rearranges descriptors)."""
        self.started = time.monotonic()
        self.events: list[tuple[float, dict]] = []
        self.bad_lines: list[bytes] = []
        self._cond = threading.Condition()
        if stdin is None:
            stdin = subprocess.DEVNULL if stdin_eof else subprocess.PIPE
        self.proc = subprocess.Popen(
            command or [program], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=stdin)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._stderr = b""
        self._err_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._err_reader.start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            now = time.monotonic()
            with self._cond:
                try:
                    self.events.append((now, json.loads(line)))
                except ValueError:
                    self.bad_lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _read_stderr(self) -> None:
        self._stderr = self.proc.stderr.read()

    def wait_for(self, event_type: str, timeout: float) -> Optional[float]:
        """Waits for the first Event of the type; its arrival time, or None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for at, event in self.events:
                    if event.get("type") == event_type:
                        return at
                left = deadline - time.monotonic()
                if left <= 0 or not self._reader.is_alive():
                    return None
                self._cond.wait(left)

    def stop_line(self) -> None:
        self.proc.stdin.write(b"\n")
        self.proc.stdin.flush()

    def finish(self, timeout: float) -> int:
        """Waits for the process to end (killing it after `timeout`); its exit status."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = None
        self._reader.join()
        self._err_reader.join()
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        return status

    @property
    def stderr(self) -> bytes:
        return self._stderr

    def types(self) -> list[str]:
        return [event["type"] for _, event in self.events]

    def first(self, event_type: str) -> tuple[float, dict]:
        return next((at, e) for at, e in self.events if e["type"] == event_type)

    def describe(self) -> str:
        """What the run showed, the exit status and standard error first: a log that keeps only
        the first line of a failure still says how the process ended."""
        status = self.proc.poll()
        if status is not None:
            self._err_reader.join(2.0)  # a process that has ended has its stderr read shortly
        head = (f"exit status {'(running)' if status is None else status}, "
                f"{len(self.events)} event(s), lines that are not JSON: {self.bad_lines[:4]!r}, "
                f"stderr: {self._stderr[:4000]!r}")
        lines = [f"{at - self.started:7.3f} {json.dumps(e)}" for at, e in self.events]
        return "\n".join([head, *lines])


def check_run(test, run: Run, status: Optional[int]) -> None:
    """Exit status 0, nothing on standard error, one JSON Event per line, "ended" last and once."""
    info = run.describe()
    test.assertEqual(status, 0, info)
    test.assertEqual(run.stderr, b"", info)
    test.assertEqual(run.bad_lines, [], info)
    types = run.types()
    test.assertTrue(types and types[-1] == "ended", info)
    test.assertEqual(types.count("ended"), 1, info)
    test.assertLessEqual(types.count("ready"), 1, info)
    test.assertLessEqual(types.count("final") + types.count("error"), 1, info)


def samples_of(data: bytes, source: PipeSource) -> list[float]:
    """The first channel of audio in the source's format, in full scale."""
    if source.sample_format == "s16le":
        values = array.array("h", data)
        scale = 1.0 / 32768.0
    else:
        values = array.array("f", data)
        scale = 1.0
    if sys.byteorder != "little":
        values.byteswap()
    return [values[i] * scale for i in range(0, len(values), source.channels)]


def last_voice_seconds(data: bytes, source: PipeSource) -> float:
    """Where the audio's last loud stretch of one tap buffer ends, in seconds from its start."""
    samples = samples_of(data, source)
    last = 0
    for start in range(0, len(samples) - TAP_FRAMES + 1, TAP_FRAMES // 4):
        block = samples[start:start + TAP_FRAMES]
        if math.sqrt(sum(s * s for s in block) / TAP_FRAMES) > VOICE_THRESHOLD:
            last = start + TAP_FRAMES
    return last / source.rate


def words(text: str) -> list[str]:
    return text.lower().split()
