"""The microphones of the private sound server and the audio that goes into them.

A `PipeSource` is fed through its FIFO, whole frames at a time (`_chunk_bytes`, `_write_chunk`),
by a `Feeder` at the source's real rate; a `SinkMicrophone` records what is played into a null sink
of its own. The server itself, which makes them, is in pulse_fixture.py.
"""

from __future__ import annotations

import array
import math
import os
import select
import sys
import threading
import time
from dataclasses import dataclass
from typing import Callable, Iterable, Optional

_FORMATS = {
    # name: (bytes per sample, array typecode, sox encoding arguments)
    "s16le": (2, "h", ["-e", "signed-integer", "-b", "16", "-L"]),
    "float32le": (4, "f", ["-e", "floating-point", "-b", "32", "-L"]),
}
# Formats a sink microphone can hold but that are not written by the tests themselves: its audio
# is played in the format named here, and the server converts it into the sink's own.
_SINK_ONLY_FORMATS = {"s24le": "float32le", "s24-32le": "float32le"}


@dataclass
class PipeSource:
    """A microphone of the private server, fed through a FIFO."""

    name: str
    channels: int = 1
    rate: int = 16000
    sample_format: str = "s16le"  # "s16le" or "float32le"
    description: Optional[str] = None

    @property
    def audio_format(self) -> str:
        """The format of the audio written into the FIFO."""
        return self.sample_format

    @property
    def frame_bytes(self) -> int:
        return _FORMATS[self.sample_format][0] * self.channels

    def seconds_to_bytes(self, seconds: float) -> int:
        return int(round(seconds * self.rate)) * self.frame_bytes


@dataclass
class SinkMicrophone:
    """A microphone of the private server that records what is played into a null sink of its own.

    The server holds a null sink named `sink_name` and, as the microphone, a remapped source of
    that sink's monitor, so the source is no monitor itself. Audio is in `sample_format`, by default
    16-bit little-endian; the sink may also hold packed 24-bit samples ("s24le") or 24 bits in 32
    ("s24-32le"), and then audio for it (`audio_format`) is in float32le."""

    name: str
    channels: int = 8
    rate: int = 48000
    description: Optional[str] = None
    sample_format: str = "s16le"

    @property
    def sink_name(self) -> str:
        return f"{self.name}_sink"

    @property
    def audio_format(self) -> str:
        """The format of the audio that the tests play into the sink."""
        return _SINK_ONLY_FORMATS.get(self.sample_format, self.sample_format)

    @property
    def frame_bytes(self) -> int:
        return _FORMATS[self.audio_format][0] * self.channels

    def seconds_to_bytes(self, seconds: float) -> int:
        return int(round(seconds * self.rate)) * self.frame_bytes


def samples_to_bytes(samples: Iterable[float], source: PipeSource) -> bytes:
    """Encodes interleaved samples in full scale [-1, 1] in the source's own sample format."""
    _, code, _ = _FORMATS[source.audio_format]
    if code == "h":
        data = array.array("h", (max(-32768, min(32767, int(round(s * 32767)))) for s in samples))
    else:
        data = array.array("f", samples)
    if sys.byteorder != "little":
        data.byteswap()
    return data.tobytes()


def tone(source: PipeSource, seconds: float, frequency: float = 440.0,
         amplitude: float = 0.5) -> bytes:
    """A sine tone on every channel, in the source's format."""
    frames = int(round(seconds * source.rate))
    step = 2.0 * math.pi * frequency / source.rate
    return samples_to_bytes(
        (amplitude * math.sin(step * i) for i in range(frames) for _ in range(source.channels)),
        source)


# Seconds of silence before speech that a test speaks after "ready", as a person pauses before
# speaking. Speech from the very first sample of capture is now and then misheard on a loaded
# machine ("go to cue twelve" as "go to cue well"), and in the sanitized builds the recogniser is
# still loading its model then and hears the first word only because the audio from before the
# load is kept. Tests that check what is heard speak after this pause.
LEAD_IN = 0.3


def silence(source: PipeSource, seconds: float) -> bytes:
    """Digital silence in the source's format (all zero bytes in both formats)."""
    return bytes(source.seconds_to_bytes(seconds))


# The pipe source reads its FIFO into blocks of PIPE_BUF bytes, a block filled over several reads,
# and hands each read straight to its recorders; the server aborts on a piece that ends inside a
# frame. Whole-frame writes of at most PIPE_BUF bytes (atomic on a FIFO) keep every piece whole
# as long as the frame size divides PIPE_BUF. Other frame sizes (three or six channels, for
# example) cannot carry audio at all: their block boundaries fall inside frames. Such sources can
# still be listed; the fixture refuses to write into them.
_PIPE_BUF = 4096


def _chunk_bytes(source: PipeSource, seconds: float) -> int:
    if _PIPE_BUF % source.frame_bytes:
        raise ValueError(f"source {source.name!r}: frames of {source.frame_bytes} bytes do not "
                         f"divide {_PIPE_BUF}, the pipe source would abort the server")
    frames = max(1, min(int(round(seconds * source.rate)), _PIPE_BUF // source.frame_bytes))
    return frames * source.frame_bytes


def _write_chunk(fd: int, chunk: bytes, must: bool, stopped: Callable[[], bool]) -> bool:
    """One atomic write on a non-blocking FIFO descriptor.

    With `must` unset, a chunk that does not fit is dropped. Returns False when `stopped` says so
    while waiting; raises OSError when the server has gone."""
    while True:
        try:
            os.write(fd, chunk)
            return True
        except BlockingIOError:
            if not must:
                return True
        select.select([], [fd], [], 0.05)
        if stopped():
            return False


class Feeder:
    """Writes a source's FIFO at the source's real rate: queued audio first, silence otherwise.

    While no one records from the source the server stops reading its FIFO; once the FIFO is full,
    silence is dropped (as a microphone's sound is lost when no one listens) and queued audio
    waits. Up to one FIFO's worth of older sound can therefore reach a recorder that starts later.
    """

    def __init__(self, path: str, source: PipeSource, fill_silence: bool = True,
                 chunk_seconds: float = 0.02) -> None:
        self._source = source
        self._fill_silence = fill_silence
        self._chunk = _chunk_bytes(source, chunk_seconds)
        self._pending = bytearray()
        self._cond = threading.Condition()
        self._stopping = False
        self.broken = False  # the server went away while writing
        self._fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        self._thread = threading.Thread(target=self._run, name=f"feeder-{source.name}",
                                        daemon=True)
        self._thread.start()

    def queue(self, data: bytes) -> None:
        """Appends audio to be written after what is queued already; a partial frame is cut."""
        usable = len(data) - len(data) % self._source.frame_bytes
        with self._cond:
            self._pending += data[:usable]
            self._cond.notify_all()

    def wait_drained(self, timeout: Optional[float] = None) -> bool:
        """Waits until every queued byte has been written; False on timeout or a lost server."""
        with self._cond:
            done = self._cond.wait_for(
                lambda: not self._pending or self._stopping or self.broken, timeout)
            return bool(done) and not self._pending

    def discard(self) -> None:
        """Drops the audio still queued, as a microphone's sound is lost when no one listens."""
        with self._cond:
            del self._pending[:]
            self._cond.notify_all()

    def stop(self) -> None:
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
        self._thread.join()
        os.close(self._fd)

    def _stopped(self) -> bool:
        with self._cond:
            return self._stopping

    def _write(self, chunk: bytes, must: bool) -> bool:
        """False when stopping or when the server has gone."""
        try:
            return _write_chunk(self._fd, chunk, must, self._stopped)
        except OSError:
            with self._cond:
                self.broken = True
                self._cond.notify_all()
            return False

    def _run(self) -> None:
        next_at = time.monotonic()
        while True:
            with self._cond:
                if not self._fill_silence:
                    self._cond.wait_for(lambda: self._pending or self._stopping)
                if self._stopping:
                    return
                chunk = bytes(self._pending[: self._chunk])
            audio = len(chunk)
            if not self._fill_silence:
                next_at = max(next_at, time.monotonic())
            elif audio < self._chunk:
                chunk += bytes(self._chunk - audio)
            if not self._write(chunk, must=audio > 0):
                return
            with self._cond:
                del self._pending[:audio]
                if not self._pending:
                    self._cond.notify_all()
            next_at += len(chunk) / self._source.frame_bytes / self._source.rate
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
