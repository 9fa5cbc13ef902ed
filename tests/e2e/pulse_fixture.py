"""A private PulseAudio server for end-to-end tests.

Every test that needs a sound server starts its own: a temporary folder holds the runtime
directory, the server's socket, its start-up script and the FIFOs of the pipe sources. The server
never autospawns, never reaches the user's own server, and is ended by its process id.

Typical use:

    from pulse_fixture import PulseServer, PipeSource

    sources = [PipeSource("mic", channels=1, rate=16000, description="Desk microphone")]
    with PulseServer(sources, default_source="mic") as server:
        proc = subprocess.Popen([program], env=server.env, stdout=subprocess.PIPE)
        feeder = server.start_feeder("mic")               # silence at the real rate ...
        feeder.queue(server.speech_audio("mic", "turn the lights on"))  # ... speech on demand
        feeder.wait_drained()
        server.speak("mic", "blackout", tail_silence=1.5)  # paced; needs a recorder attached

    with NoServer() as gone:                              # an environment with no server at all
        subprocess.run([program], env=gone.env)

    iface = SinkMicrophone("iface", channels=16)          # a 16-channel microphone, no monitor
    with PulseServer(sink_microphones=[iface], default_source="iface") as server:
        server.play_into_sink("iface", server.speech_audio("iface", "blackout"))

A pipe source delivers only what is written into its FIFO and nothing while no one writes, so a
program that expects a steady microphone wants a feeder (`start_feeder`), which writes silence
whenever nothing else is queued, at the source's real rate. Audio can only go into sources whose
frame size divides 4096 bytes (1, 2, 4 or 8 channels of 16-bit samples, for instance); sources of
other shapes serve for listing only (see `_chunk_bytes`). A `SinkMicrophone` has no such limit: a
null sink of its own with a remapped source of the sink's monitor, a real microphone of any
channel count that is no monitor, which records silence while nothing plays and what is played
into the sink (`play_into_sink`) at the sink's real rate.

The server ends with the test process (parent-death signal of the thread that started it), so
start it from the main thread or from a thread that outlives it.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from typing import Optional, Sequence

# The microphones and their audio, named here as well for the tests that import them from the
# fixture.
from pipe_audio import (_FORMATS, LEAD_IN, Feeder, PipeSource, SinkMicrophone,  # noqa: F401
                        _chunk_bytes, _write_chunk, samples_to_bytes, silence, tone)


def _module_value(text: str) -> str:
    """Quotes a description for a source_properties module argument."""
    if "'" in text or '"' in text or "\\" in text or "\n" in text:
        raise ValueError(f"description must not hold quotes, backslashes or line ends: {text!r}")
    return f"\"device.description='{text}'\""


class PulseServer:
    """A private PulseAudio server with a null sink and pipe sources."""

    def __init__(self, sources: Sequence[PipeSource] = (), default_source: Optional[str] = None,
                 null_sink: bool = True, null_sink_name: str = "null_out",
                 start_timeout: float = 10.0,
                 sink_microphones: Sequence[SinkMicrophone] = ()) -> None:
        names = [s.name for s in sources] + [m.name for m in sink_microphones]
        if len(set(names)) != len(names):
            raise ValueError("source names must be unique")
        if default_source is not None and default_source not in names:
            raise ValueError(f"unknown default source {default_source!r}")
        self.sources = {s.name: s for s in sources}
        self._order = list(sources)
        self.sink_microphones = {m.name: m for m in sink_microphones}
        self._default_source = default_source
        self._null_sink = null_sink
        self.null_sink_name = null_sink_name
        self._start_timeout = start_timeout
        self.dir: Optional[str] = None
        self.pid: Optional[int] = None
        self._proc: Optional[subprocess.Popen] = None
        self._feeders: list[Feeder] = []
        self.env: dict[str, str] = {}

    # Life cycle -------------------------------------------------------------------------------

    def __enter__(self) -> "PulseServer":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> None:
        self.dir = tempfile.mkdtemp(prefix="tavrel-pulse-")
        runtime = os.path.join(self.dir, "runtime")
        home = os.path.join(self.dir, "home")
        os.mkdir(runtime, 0o700)
        os.mkdir(home, 0o700)
        self.socket_path = os.path.join(self.dir, "native")
        script = os.path.join(self.dir, "server.pa")
        with open(script, "w", encoding="utf-8") as f:
            f.write(self._script())
        client_conf = _write_client_conf(self.dir)

        server_env = _clean_env()
        server_env.update(HOME=home, XDG_RUNTIME_DIR=runtime, PULSE_RUNTIME_PATH=runtime,
                          PULSE_STATE_PATH=os.path.join(self.dir, "state"),
                          PULSE_CLIENTCONFIG=client_conf)
        self._log = open(os.path.join(self.dir, "server.log"), "wb")
        self._proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm=yes",
             "--use-pid-file=no", "--log-target=stderr", "-F", script],
            env=server_env, stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log,
            preexec_fn=_die_with_parent)
        self.pid = self._proc.pid

        self.env = _clean_env()
        # A data folder of its own, so that the user's voice profile plays no part in a test.
        self.env.update(XDG_RUNTIME_DIR=runtime, PULSE_RUNTIME_PATH=runtime,
                        PULSE_SERVER=f"unix:{self.socket_path}", PULSE_CLIENTCONFIG=client_conf,
                        XDG_DATA_HOME=os.path.join(self.dir, "data"))
        try:
            self._wait_ready()
        except Exception:
            self.stop()
            raise

    def stop(self) -> None:
        for feeder in self._feeders:
            feeder.stop()
        self._feeders.clear()
        if self._proc is not None:
            if self._proc.poll() is None:
                os.kill(self._proc.pid, signal.SIGTERM)
                try:
                    self._proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.kill(self._proc.pid, signal.SIGKILL)
                    self._proc.wait()
            self._proc = None
            self._log.close()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def log(self) -> str:
        """The server's own messages so far, for a failing test's diagnosis."""
        with open(os.path.join(self.dir, "server.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    # Audio ------------------------------------------------------------------------------------

    def fifo(self, name: str) -> str:
        return os.path.join(self.dir, f"source-{name}.fifo")

    def write(self, name: str, data: bytes) -> None:
        """Writes raw audio into a source's FIFO at once, as fast as the server reads it.

        While no one records from the source, this blocks once the FIFO is full."""
        source = self.sources[name]
        step = _chunk_bytes(source, 1.0)
        data = data[: len(data) - len(data) % source.frame_bytes]
        fd = os.open(self.fifo(name), os.O_WRONLY | os.O_NONBLOCK)
        try:
            for at in range(0, len(data), step):
                _write_chunk(fd, data[at: at + step], True, lambda: False)
        finally:
            os.close(fd)

    def play(self, name: str, data: bytes, chunk_seconds: float = 0.02,
             slack: float = 10.0) -> None:
        """Writes raw audio at the source's real rate and returns when all of it is written.

        While no one records from the source the FIFO fills up and stops taking audio; after the
        audio's own length plus `slack` seconds this raises TimeoutError."""
        source = self.sources[name]
        feeder = Feeder(self.fifo(name), source, fill_silence=False, chunk_seconds=chunk_seconds)
        try:
            feeder.queue(data)
            if not feeder.wait_drained(len(data) / source.frame_bytes / source.rate + slack):
                raise TimeoutError(f"source {name!r} did not take the audio (no recorder?)")
        finally:
            feeder.stop()

    def start_feeder(self, name: str, fill_silence: bool = True) -> Feeder:
        """A paced writer for the source that lives until the server stops."""
        feeder = Feeder(self.fifo(name), self.sources[name], fill_silence=fill_silence)
        self._feeders.append(feeder)
        return feeder

    def play_into_sink(self, name: str, data: bytes, slack: float = 10.0) -> None:
        """Plays raw audio in a sink microphone's format into its sink, at the sink's real rate;
        returns when all of it has been played."""
        microphone = self.sink_microphones[name]
        seconds = len(data) / microphone.frame_bytes / microphone.rate
        subprocess.run(
            ["pacat", "--playback", f"--device={microphone.sink_name}", "--raw",
             f"--format={microphone.audio_format}", f"--rate={microphone.rate}",
             f"--channels={microphone.channels}", "--client-name=tavrel-e2e"],
            env=self.env, input=data[: len(data) - len(data) % microphone.frame_bytes],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            timeout=seconds + slack)

    def speech_audio(self, name: str, text: str, voice: str = "en-gb",
                     words_per_minute: int = 160, first_channel_only: bool = False,
                     only_channel: Optional[int] = None, lead_in: float = 0.0) -> bytes:
        """Text spoken by espeak-ng, converted to the source's rate, channels and format: on every
        channel, or on the first one (or channel `only_channel`, from 0) alone with the others
        silent; after `lead_in` seconds of silence (LEAD_IN: a speaker's pause after "ready")."""
        source = self.sources.get(name) or self.sink_microphones[name]
        wav = os.path.join(self.dir, f"speech-{name}.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(words_per_minute), "-w", wav, text],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if first_channel_only:
            only_channel = 0
        remix = [] if only_channel is None else [
            "remix", *("1" if c == only_channel else "0" for c in range(source.channels))]
        raw = subprocess.run(
            ["sox", "-q", "-V1", wav, "-t", "raw", "-r", str(source.rate), "-c",
             str(source.channels), *_FORMATS[source.audio_format][2], "-", *remix],
            check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout
        os.unlink(wav)
        return silence(source, lead_in) + raw

    def speak(self, name: str, text: str, voice: str = "en-gb", lead_in: float = 0.0,
              tail_silence: float = 0.0, slack: float = 10.0) -> None:
        """Speaks text into a source at its real rate, with optional silence around it."""
        source = self.sources[name]
        self.play(name, self.speech_audio(name, text, voice, lead_in=lead_in) +
                  silence(source, tail_silence), slack=slack)

    # Changes while a program runs -------------------------------------------------------------

    def pactl(self, *args: str) -> str:
        """Runs pactl against this server; its standard output."""
        return subprocess.run(["pactl", *args], env=self.env, check=True, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout

    def set_default_source(self, name: str) -> None:
        self.pactl("set-default-source", name)

    def unload_source(self, name: str) -> None:
        """Removes one pipe source, as unplugging a microphone would (its feeder then breaks)."""
        # PipeWire's list also holds its own modules, whose arguments may span several lines.
        for line in self.pactl("list", "short", "modules").splitlines():
            fields = line.split("\t")
            if len(fields) < 3:
                continue
            index, module, arguments = fields[:3]
            if module == "module-pipe-source" and f"source_name={name} " in arguments + " ":
                self.pactl("unload-module", index)
                return
        raise ValueError(f"no pipe source {name!r}")

    def recorded_sources(self) -> list[str]:
        """The names of the sources that recording streams take their audio from now."""
        names = {}
        for line in self.pactl("list", "short", "sources").splitlines():
            index, name, *_ = line.split("\t")
            names[index] = name
        return [names.get(line.split("\t")[1], "?")
                for line in self.pactl("list", "short", "source-outputs").splitlines()]

    # Internals --------------------------------------------------------------------------------

    def _modules(self) -> list[list[str]]:
        """The server's modules in the order they load, as pactl commands: the null sink, the pipe
        sources, then each sink microphone's sink and remapped monitor."""
        commands = []
        if self._null_sink:
            commands.append(["load-module", "module-null-sink",
                             f"sink_name={self.null_sink_name}"])
        for s in self._order:
            if s.sample_format not in _FORMATS:
                raise ValueError(f"unsupported sample format {s.sample_format!r}")
            args = ["load-module", "module-pipe-source", f"source_name={s.name}",
                    f"file={self.fifo(s.name)}", f"channels={s.channels}", f"rate={s.rate}",
                    f"format={s.sample_format}"]
            if s.description is not None:
                args.append(f"source_properties={_module_value(s.description)}")
            commands.append(args)
        for m in self.sink_microphones.values():
            commands.append(["load-module", "module-null-sink", f"sink_name={m.sink_name}",
                             f"channels={m.channels}", f"rate={m.rate}",
                             f"format={m.sample_format}"])
            args = ["load-module", "module-remap-source", f"source_name={m.name}",
                    f"master={m.sink_name}.monitor", f"channels={m.channels}"]
            if m.description is not None:
                args.append(f"source_properties={_module_value(m.description)}")
            commands.append(args)
        return commands

    def _defaults(self) -> list[str]:
        """The pactl command that sets the default device, or none."""
        if self._default_source is not None:
            return ["set-default-source", self._default_source]
        if self._null_sink:
            return ["set-default-sink", self.null_sink_name]
        return []

    def _script(self) -> str:
        lines = [".fail", *(" ".join(command) for command in self._modules())]
        if self._defaults():
            lines.append(" ".join(self._defaults()))
        # The socket opens last, so a socket that takes connections means the whole script has
        # run: every pipe source has made its FIFO and opened it (it makes the FIFO first, and a
        # writer that comes between the two is refused with ENXIO) and the defaults are set.
        lines.append(
            f"load-module module-native-protocol-unix socket={self.socket_path} auth-anonymous=1")
        return "\n".join(lines) + "\n"

    def _wait_ready(self) -> None:
        deadline = time.monotonic() + self._start_timeout
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                raise RuntimeError(f"pulseaudio exited early:\n{self.log()}")
            if os.path.exists(self.socket_path):
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                    try:
                        probe.connect(self.socket_path)
                        return  # the script has run: the socket is its last step
                    except OSError:
                        pass
            time.sleep(0.02)
        raise RuntimeError(f"pulseaudio did not come up in time:\n{self.log()}")


class NoServer:
    """An environment in which no sound server can be reached and none may be started."""

    def __enter__(self) -> "NoServer":
        self.dir = tempfile.mkdtemp(prefix="tavrel-nopulse-")
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = _clean_env()
        self.env.update(XDG_RUNTIME_DIR=runtime, PULSE_RUNTIME_PATH=runtime,
                        PULSE_SERVER=f"unix:{os.path.join(self.dir, 'absent')}",
                        PULSE_CLIENTCONFIG=_write_client_conf(self.dir),
                        XDG_DATA_HOME=os.path.join(self.dir, "data"))
        return self

    def __exit__(self, *exc) -> None:
        shutil.rmtree(self.dir, ignore_errors=True)


def _load_prctl():
    try:
        import ctypes

        return ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None


# Looked up before any fork: the child between fork and exec must not import anything.
_PRCTL = _load_prctl()
_PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    """Runs in the child before exec: the server gets SIGTERM when the test process dies."""
    if _PRCTL is not None:
        _PRCTL(_PR_SET_PDEATHSIG, int(signal.SIGTERM))


def _clean_env() -> dict[str, str]:
    """The caller's environment without anything that points at another sound server."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE_")}
    for key in ("PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(key, None)
    return env


def _write_client_conf(folder: str) -> str:
    path = os.path.join(folder, "client.conf")
    with open(path, "w", encoding="utf-8") as f:
        f.write("autospawn = no\nenable-shm = no\n")
    return path
