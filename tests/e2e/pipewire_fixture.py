"""A private PipeWire stack for end-to-end tests: the same microphones as the PulseAudio fixture.

PipeWire serves libpulse clients through pipewire-pulse, and needs a session manager
(WirePlumber) to pick defaults and link streams; WirePlumber needs a D-Bus session bus. So a
server here is four processes under `dbus-run-session`, all on a temporary folder of their own
(runtime, configuration, state, home): pipewire, wireplumber, pipewire-pulse, and a small shell
that started them and ends them by their process ids. That shell waits on a pipe from the test
process, so the stack is taken down when the test ends in any way, killed or not: the pipe's end
is what it waits for. WirePlumber watches no hardware (ALSA, Bluetooth, cameras are off in its
private configuration), so nothing of the machine's own sound or of a desktop session is touched.

Microphones are pipe sources loaded through pipewire-pulse (`module-pipe-source`, which PipeWire
implements with its pipe tunnel), fed through the same FIFOs, feeders and speech helpers as the
PulseAudio fixture's, and sink microphones of many channels are a null sink with a remapped
source of its monitor, loaded through pipewire-pulse as well; `PipeWireServer` takes the same
arguments as `PulseServer`:

    with PipeWireServer([PipeSource("mic")], default_source="mic") as server:
        feeder = server.start_feeder("mic")
        proc = subprocess.Popen([program], env=server.env, stdout=subprocess.PIPE)

Where PipeWire differs from PulseAudio as a client sees it:
- A pipe source that has no data delivers silence at the graph's pace instead of nothing.
- With no sink at all, pipewire-pulse adds one ("auto_null"), whose monitor is then the default
  source.
- `pid` is pipewire-pulse's, the process that libpulse clients talk to; `pids` has all three.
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

from pulse_fixture import PipeSource, PulseServer, SinkMicrophone, _clean_env, _write_client_conf

# Runs under dbus-run-session. Each daemon starts once the one it talks to is listening; the
# process ids go to a file for the fixture; the end of standard input (the test closed the pipe,
# or died) ends the three by those ids. dbus-run-session then ends the bus when this shell exits.
_LAUNCHER = r"""
wait_for_socket() {
  i=0
  while [ ! -S "$1" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done
}
pipewire & pw=$!
wait_for_socket "$XDG_RUNTIME_DIR/pipewire-0"
wireplumber & wp=$!
pipewire-pulse & pp=$!
echo "$pw $wp $pp" > "$TAVREL_PW_DIR/pids.part" && mv "$TAVREL_PW_DIR/pids.part" "$TAVREL_PW_DIR/pids"
cat > /dev/null
kill -TERM $pp $wp $pw 2>/dev/null
wait
"""

# WirePlumber's own configuration of this stack: no device monitors, so only the modules that the
# fixture loads make the graph. Files of these names come after the stock ones that enable the
# monitors and before the one that starts them.
_WIREPLUMBER_CONFIG = {
    "main.lua.d/51-private-stack.lua": (
        "alsa_monitor.enabled = false\n"
        "v4l2_monitor.enabled = false\n"
        "libcamera_monitor.enabled = false\n"),
    "bluetooth.lua.d/51-private-stack.lua": "bluez_monitor.enabled = false\n",
}

_DAEMONS = ("pipewire", "wireplumber", "pipewire-pulse")


class PipeWireServer(PulseServer):
    """A private pipewire, wireplumber and pipewire-pulse with a null sink, pipe sources and sink
    microphones."""

    def __init__(self, sources: Sequence[PipeSource] = (), default_source: Optional[str] = None,
                 null_sink: bool = True, null_sink_name: str = "null_out",
                 start_timeout: float = 30.0,
                 sink_microphones: Sequence[SinkMicrophone] = ()) -> None:
        super().__init__(sources, default_source=default_source, null_sink=null_sink,
                         null_sink_name=null_sink_name, start_timeout=start_timeout,
                         sink_microphones=sink_microphones)
        self.pids: dict[str, int] = {}
        self._launcher: Optional[subprocess.Popen] = None
        self._last_default = ""

    # Life cycle -------------------------------------------------------------------------------

    def start(self) -> None:
        self.dir = tempfile.mkdtemp(prefix="tavrel-pipewire-")
        runtime = os.path.join(self.dir, "runtime")
        home = os.path.join(self.dir, "home")
        config = os.path.join(self.dir, "config")
        os.mkdir(runtime, 0o700)
        os.mkdir(home, 0o700)
        for name, text in _WIREPLUMBER_CONFIG.items():
            path = os.path.join(config, "wireplumber", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        pulse_runtime = os.path.join(runtime, "pulse")
        self.socket_path = os.path.join(pulse_runtime, "native")
        client_conf = _write_client_conf(self.dir)

        server_env = _clean_env()
        server_env.update(HOME=home, XDG_RUNTIME_DIR=runtime, PIPEWIRE_RUNTIME_DIR=runtime,
                          PULSE_RUNTIME_PATH=pulse_runtime, XDG_CONFIG_HOME=config,
                          XDG_STATE_HOME=os.path.join(self.dir, "state"),
                          XDG_DATA_HOME=os.path.join(self.dir, "server-data"),
                          TAVREL_PW_DIR=self.dir)
        self._log = open(os.path.join(self.dir, "server.log"), "wb")
        # A session of its own: the terminal's signals go to the test, which ends the stack.
        self._launcher = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c", _LAUNCHER], env=server_env,
            stdin=subprocess.PIPE, stdout=self._log, stderr=self._log, start_new_session=True)

        self.env = _clean_env()
        # A data folder of its own, so that the user's voice profile plays no part in a test.
        self.env.update(XDG_RUNTIME_DIR=runtime, PULSE_RUNTIME_PATH=pulse_runtime,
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
        if self._launcher is not None:
            self._launcher.stdin.close()  # the launcher ends the daemons by their ids
            try:
                self._launcher.wait(timeout=10)
            except subprocess.TimeoutExpired:
                for pid in self.pids.values():
                    _kill(pid, signal.SIGKILL)
                _kill_group(self._launcher.pid)
                self._launcher.wait()
            self._launcher = None
            self._log.close()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def log(self) -> str:
        with open(os.path.join(self.dir, "server.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    # Internals --------------------------------------------------------------------------------

    def _pactl(self, *args: str, check: bool = True) -> Optional[str]:
        result = subprocess.run(["pactl", *args], env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=10)
        if result.returncode != 0:
            if not check:
                return None
            raise RuntimeError(f"pactl {' '.join(args)} failed: "
                               f"{result.stderr.decode('utf-8', 'replace')}\n{self.log()}")
        return result.stdout.decode("utf-8", "replace")

    def _wait_ready(self) -> None:
        deadline = time.monotonic() + self._start_timeout
        self._wait(deadline, self._daemons_up, "pipewire-pulse did not come up")
        for command in self._modules():
            self._pactl(*command)
        # A source appears once its node exists; a default can be set once the source exists
        # and WirePlumber keeps its metadata, which takes a moment after start (until then
        # pipewire-pulse refuses it), and it is applied a moment after that.
        self._wait(deadline, self._sources_listed, "the sources did not appear")
        defaults = self._defaults()
        if defaults:
            self._wait(deadline, lambda: self._set_default(defaults, deadline),
                       f"the default from pactl {' '.join(defaults)} did not settle")

    def _set_default(self, defaults: list[str], deadline: float) -> bool:
        """Sets the default and waits a second for WirePlumber to apply it. WirePlumber can still
        be starting when pipewire-pulse accepts the setting, and the metadata it then publishes
        can drop it, so a default that has not settled within the second is set again."""
        if self._pactl(*defaults, check=False) is None:
            return False
        getter = defaults[0].replace("set-", "get-")
        settle_by = min(time.monotonic() + 1.0, deadline)
        while True:
            self._last_default = self._pactl(getter).strip()
            if self._last_default == defaults[1]:
                return True
            if time.monotonic() >= settle_by:
                return False
            time.sleep(0.02)

    def _wait(self, deadline: float, done, what: str) -> None:
        while time.monotonic() < deadline:
            if self._launcher.poll() is not None:
                raise RuntimeError(f"the PipeWire stack exited early:\n{self.log()}")
            if done():
                return
            time.sleep(0.02)
        last = f" (the server's default: {self._last_default!r})" if self._last_default else ""
        raise RuntimeError(f"{what} in time{last}:\n{self.log()}")

    def _daemons_up(self) -> bool:
        if not self.pids:
            try:
                with open(os.path.join(self.dir, "pids"), encoding="utf-8") as f:
                    self.pids = dict(zip(_DAEMONS, map(int, f.read().split())))
            except FileNotFoundError:
                return False
            self.pid = self.pids["pipewire-pulse"]
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(self.socket_path)
                return True
            except OSError:
                return False

    def _sources_listed(self) -> bool:
        listed = [line.split("\t")[1] for line in
                  self._pactl("list", "short", "sources").splitlines() if "\t" in line]
        return all(name in listed for name in [*self.sources, *self.sink_microphones])


def _kill(pid: int, sig: int) -> None:
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def _kill_group(pgid: int) -> None:
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass
