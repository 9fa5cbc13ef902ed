"""Driving speech-enrol's guided session on a pseudo-terminal, as a speaker would: read each prompt
off the screen and speak it into a private sound server's pipe microphone with espeak-ng.

    with PulseServer([PipeSource("mic")], default_source="mic") as server:
        feeder = server.start_feeder("mic")
        session = GuidedSession(server.env)
        number, total, text = session.next_prompt()
        session.speak(server, feeder, text)
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time
import unittest

import pexpect

from pulse_fixture import LEAD_IN

TOOL = os.path.join(os.environ.get("TAVREL_BIN_DIR", "build/bin"), "speech-enrol")
SLOW = 4.0 if os.environ.get("TAVREL_SANITIZE") else 1.0

# Terminal control sequences and carriage returns; what is left is the text on the screen.
_CONTROL = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\x1b[()][A-Z0-9]|\r")
PROMPT = re.compile(r"prompt (\d+) of (\d+)\n +(\S[^\n]*?) *\n")


# The meter's word while the tool listens; a terminal without "…" shows "...".
LISTENING = r"listening(…|\.\.\.)"


def latin1_locale(folder: str) -> dict:
    """The environment of a Latin-1 terminal: the de_DE.ISO-8859-1 locale made in `folder`, so
    that the machine need not have it. Skips the test where localedef cannot make it."""
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "ISO-8859-1",
                           os.path.join(folder, "de_DE.ISO-8859-1")],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if made.returncode != 0:
        raise unittest.SkipTest(f"localedef cannot make de_DE.ISO-8859-1: {made.stderr.strip()}")
    return {"LOCPATH": folder, "LC_ALL": "de_DE.ISO-8859-1"}


class GuidedSession:
    """One run of speech-enrol on a pseudo-terminal; the screen's text accumulates in `screen`,
    read in the terminal's `encoding`."""

    def __init__(self, env: dict, args: tuple = (), encoding: str = "utf-8") -> None:
        self.child = pexpect.spawn(TOOL, list(args), env=env,
                                   dimensions=(50, 200), encoding=encoding,
                                   codec_errors="replace")
        self.screen = ""
        self._seen = 0

    def wait_for(self, pattern, timeout: float = 30.0):
        """The first match of `pattern` after the last one waited for; fails with the screen."""
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout * SLOW
        while True:
            match = regex.search(self.screen, self._seen)
            if match:
                self._seen = match.end()
                return match
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{regex.pattern!r} did not appear; the screen:\n"
                                     f"{self.screen[-3000:]}")
            try:
                chunk = self.child.read_nonblocking(65536, timeout=min(left, 1.0))
            except pexpect.TIMEOUT:
                continue
            except pexpect.EOF:
                if regex.search(self.screen, self._seen) is None:
                    raise AssertionError(f"speech-enrol ended before {regex.pattern!r}; the "
                                         f"screen:\n{self.screen[-3000:]}") from None
                continue
            self.screen += _CONTROL.sub("", chunk)

    def next_prompt(self, timeout: float = 60.0) -> tuple[int, int, str]:
        match = self.wait_for(PROMPT, timeout)
        return int(match.group(1)), int(match.group(2)), match.group(3)

    def speak(self, server, feeder, text: str, voice: str = "en-us", speed: int = 160,
              mic: str = "mic") -> None:
        """Speaks the text once the meter shows that the tool is listening."""
        self.wait_for(LISTENING, 20.0)
        feeder.queue(server.speech_audio(mic, text, voice=voice, words_per_minute=speed,
                                         lead_in=LEAD_IN))

    def key(self, key: str) -> None:
        self.wait_for(LISTENING, 20.0)
        self.child.send(key)

    def finish(self, timeout: float = 120.0) -> int:
        """Waits for the tool to end; its exit status."""
        deadline = time.monotonic() + timeout * SLOW
        while self.child.isalive() and time.monotonic() < deadline:
            try:
                self.screen += _CONTROL.sub("", self.child.read_nonblocking(65536, timeout=1.0))
            except (pexpect.TIMEOUT, pexpect.EOF):
                pass
        if self.child.isalive():
            self.child.kill(9)
            raise AssertionError(f"speech-enrol did not end; the screen:\n{self.screen[-3000:]}")
        self.child.close()
        return self.child.exitstatus
