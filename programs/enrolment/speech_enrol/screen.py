"""The terminal: keys one at a time, the live level meter and one prompt's recording under it,
and every text shown in the terminal's own encoding."""
import codecs
import contextlib
import math
import os
import select
import sys
import termios
import tty

from .recorder import Recorder

@contextlib.contextmanager
def single_keys():
    """Keys reach the tool one at a time, without echo, for as long as the session runs."""
    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    try:
        tty.setcbreak(fd)
        yield
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


LABELS = {"starting": "[dim]starting…[/]", "listening": "[green]listening…[/]",
          "recording": "[bold red]● recording[/]"}


def meter(level, state):
    """The live level meter: the loudest recent buffer from -60 dB to full scale."""
    from rich.progress_bar import ProgressBar
    from rich.table import Table

    decibels = 20 * math.log10(level) if level > 0 else -60.0
    grid = Table.grid(padding=(0, 1))
    grid.add_row(LABELS[state],
                 ProgressBar(total=60, completed=max(0.0, min(60.0, decibels + 60)), width=40),
                 f"{max(decibels, -60):4.0f} dB")
    return grid


def listen(console, take):
    """Records one prompt. Returns ("done", cut_start, cut_end), ("key", key) or
    ("failed", reason, description)."""
    from rich.live import Live

    recording = Recorder(["record", str(take)])
    level, state, outcome = 0.0, "starting", None
    try:
        with Live(meter(0.0, state), console=console, transient=True,
                  refresh_per_second=15) as live:
            while outcome is None:
                ready, _, _ = select.select([recording.proc.stdout, sys.stdin], [], [], 1.0)
                if sys.stdin in ready:
                    key = os.read(sys.stdin.fileno(), 1).decode("utf-8", "replace").lower()
                    if key in ("r", "s", "q"):
                        outcome = ("key", key)
                        break
                if recording.proc.stdout not in ready:
                    continue
                lines = recording.lines()
                if lines is None:
                    outcome = ("failed", "stopped", "the recorder ended unexpectedly")
                    break
                for words in lines:
                    if words[0] == "listening":
                        state = "listening"
                    elif words[0] == "level" and len(words) == 2:
                        level = float(words[1])
                    elif words[0] == "voice":
                        state = "recording"
                    elif words[0] == "done":
                        _, cut_start, cut_end = words[1].split()
                        outcome = ("done", cut_start == "1", cut_end == "1")
                    elif words[0] == "failed":
                        reason, _, description = words[1].partition(" ")
                        outcome = ("failed", reason, description)
                live.update(meter(level, state))
    finally:
        recording.stop()
    if outcome[0] != "done":
        take.unlink(missing_ok=True)
    return outcome


# Plain stand-ins for the characters of the display that a terminal's encoding may lack (a Latin-1
# terminal has none of these); any other character it lacks is shown as "?".
PLAIN = {"…": "...", "✓": "*", "●": "*", "━": "-", "─": "-", "│": "|", "•": "*"}


def plain_stand_in(error):
    """The encoding error handler of the tool's output: a character that the terminal's encoding
    lacks becomes its plain stand-in, and a byte that was read as no text (a file name's, say) is
    written as it was read."""
    if not isinstance(error, UnicodeEncodeError):
        raise error
    char = error.object[error.start]
    if "\udc80" <= char <= "\udcff":
        return bytes([ord(char) - 0xDC00]), error.start + 1
    return PLAIN.get(char, "?"), error.start + 1


def write_in_the_terminals_encoding(*streams):
    """Every text the tool shows goes out in the encoding of the user's locale, as the terminal
    shows it, with plain stand-ins for what it cannot hold, never an encoding error."""
    codecs.register_error("speech-enrol-plain", plain_stand_in)
    for stream in streams or (sys.stdout, sys.stderr):
        with contextlib.suppress(AttributeError, ValueError):
            stream.reconfigure(errors="speech-enrol-plain")
