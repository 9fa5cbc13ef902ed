"""Audio interfaces of many channels as the default microphone: a private server's null sink of N
channels with a remapped source of its monitor is a real N-channel microphone that is no monitor.
speech-transcriber records it and hears an instruction spoken on its first channel, and
audio-input-list reports its channel count."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import SinkMicrophone  # noqa: E402
from sound_server import SoundServer  # noqa: E402
from transcriber_support import SLOW, Run, check_run, words  # noqa: E402

INSTRUCTION = "go to cue twelve"
TRANSCRIPT = "go to cue 12"  # the instruction as the host receives it
LIST_PROGRAM = os.path.join(os.environ.get("TAVREL_BIN_DIR", "build/bin"), "audio-input-list")

# libpulse has default channel maps for one to six channels only: speech is heard beyond them
# (fewer channels are spoken into by test_transcriber_speech), and the report lists counts on both
# sides.
SPOKEN_CHANNEL_COUNTS = [8, 16]
LISTED_CHANNEL_COUNTS = [2, 6, 8, 16]


def interface(channels):
    return SinkMicrophone("iface", channels=channels, rate=48000,
                          description=f"Audio Interface {channels} ch")


class AudioInterfaceTest(unittest.TestCase):
    def test_an_instruction_spoken_on_the_first_channel_is_transcribed(self):
        for channels in SPOKEN_CHANNEL_COUNTS:
            with self.subTest(channels=channels), SoundServer(
                    sink_microphones=[interface(channels)], default_source="iface") as server:
                # Only the first channel carries the voice: the others are silent, so a run that
                # read another channel would hear nothing.
                # Silence first: the server can lose the very start of a playback into a sink.
                microphone = server.sink_microphones["iface"]
                speech = bytes(microphone.seconds_to_bytes(2.0)) + server.speech_audio(
                    "iface", INSTRUCTION, first_channel_only=True)
                run = Run(server.env)
                self.assertIsNotNone(run.wait_for("ready", 10 * SLOW), run.describe())
                server.play_into_sink("iface", speech)
                status = run.finish(30 * SLOW)
                info = run.describe()
                check_run(self, run, status)
                types = run.types()
                self.assertEqual(types[0], "ready", info)
                self.assertEqual(types[-2:], ["final", "ended"], info)
                self.assertEqual(words(run.first("final")[1]["transcript"]), words(TRANSCRIPT),
                                 info)

    def test_the_device_report_gives_the_interfaces_channel_count(self):
        for channels in LISTED_CHANNEL_COUNTS:
            with self.subTest(channels=channels), SoundServer(
                    sink_microphones=[interface(channels)], default_source="iface") as server:
                result = subprocess.run([LIST_PROGRAM], env=server.env, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stderr, b"")
            # The sink's own monitor is left out; the remapped source is the one input.
            self.assertEqual(json.loads(result.stdout), [
                {"uid": "iface", "name": f"Audio Interface {channels} ch",
                 "inputChannels": channels}])


if __name__ == "__main__":
    unittest.main(verbosity=2)
