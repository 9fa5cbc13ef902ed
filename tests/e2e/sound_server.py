"""The sound server that an end-to-end test file runs against.

Linux users meet two servers that speak PulseAudio's protocol: PulseAudio itself and PipeWire
(through pipewire-pulse). CTest runs every test file here once under each; the environment
variable TAVREL_SOUND_SERVER names the one of this run ("pulseaudio", the default, or "pipewire").
A test starts `SoundServer(...)` with the arguments of `PulseServer`.
"""

from __future__ import annotations

import os
import unittest

from pipewire_fixture import PipeWireServer
from pulse_fixture import PulseServer

SERVERS = {"pulseaudio": PulseServer, "pipewire": PipeWireServer}

KIND = os.environ.get("TAVREL_SOUND_SERVER", "pulseaudio")
if KIND not in SERVERS:
    raise SystemExit(f"TAVREL_SOUND_SERVER={KIND!r}: expected one of {', '.join(SERVERS)}")

SoundServer = SERVERS[KIND]


def without_a_server(test):
    """Marks a test that reaches no sound server at all: it runs once, in the PulseAudio run."""
    return unittest.skipUnless(KIND == "pulseaudio", "needs no sound server; runs with pulseaudio")(
        test)
