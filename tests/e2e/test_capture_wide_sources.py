"""Wide microphones in the sample formats of audio interfaces: 32 and 64 channels of packed 24-bit
("s24le"), 24 bits in 32 ("s24-32le") and float samples, each a null sink's remapped monitor as
the default source. speech-transcriber records the first channel alone: an instruction spoken on
it is heard, one spoken on the second channel is not, and the run stays clean (libpulse itself
aborts when such a 24-bit source is recorded as float in all its channels).

A server holds at most 32 channels: PulseAudio refuses a wider sink and PipeWire narrows it to 32.
A row asks for 64 all the same and expects what the server made of it: the source narrowed (it is
recorded as any other) or no microphone at all."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import SinkMicrophone  # noqa: E402
from sound_server import SoundServer  # noqa: E402
from transcriber_support import SLOW, Run, check_run, words  # noqa: E402

INSTRUCTION = "go to cue twelve"
TRANSCRIPT = "go to cue 12"  # the instruction as the host receives it

# (channels asked for, the sink's sample format, rate)
ROWS = [
    (32, "s24le", 44100),
    (32, "s24-32le", 96000),
    (32, "float32le", 48000),
    (64, "s24le", 48000),
    (64, "s24-32le", 192000),
    (64, "float32le", 48000),
]


def source_channels(server, name):
    """The channel count of the server's source of this name, or None when there is none."""
    for line in server.pactl("list", "short", "sources").splitlines():
        fields = line.split("\t")
        if len(fields) >= 4 and fields[1] == name:
            # "s24le 32ch 48000Hz"
            return int(next(p for p in fields[3].split() if p.endswith("ch"))[:-2])
    return None


class WideSourceTest(unittest.TestCase):
    def _run_with_speech_on(self, channels, sample_format, rate, spoken_channel):
        microphone = SinkMicrophone("iface", channels=channels, rate=rate,
                                    sample_format=sample_format)
        with SoundServer(sink_microphones=[microphone], default_source="iface") as server:
            made = source_channels(server, "iface")
            run = Run(server.env)
            if made is None:
                status = run.finish(30 * SLOW)
                check_run(self, run, status)
                self.assertEqual(run.types(), ["error", "ended"], run.describe())
                self.assertEqual(run.first("error")[1]["message"],
                                 "No microphone input is available", run.describe())
                return None
            # The audio played into the sink has the channels the server gave it.
            microphone.channels = made
            # Two seconds of silence first: the server can lose the very start of a playback
            # into a wide sink, whatever records it, and on a loaded machine that loss has run
            # past half a second (the whole timeline of such a run arrives early by as much).
            # Two seconds is still well inside the run's listening limit.
            speech = bytes(microphone.seconds_to_bytes(2.0)) + server.speech_audio(
                "iface", INSTRUCTION, only_channel=spoken_channel)
            self.assertIsNotNone(run.wait_for("ready", 10 * SLOW), run.describe())
            server.play_into_sink("iface", speech)
            status = run.finish(30 * SLOW)
            check_run(self, run, status)
            self.assertEqual(run.types()[0], "ready", run.describe())
            return run

    def test_speech_on_the_first_channel_is_transcribed(self):
        for channels, sample_format, rate in ROWS:
            with self.subTest(channels=channels, format=sample_format, rate=rate):
                run = self._run_with_speech_on(channels, sample_format, rate, spoken_channel=0)
                if run is None:
                    continue
                info = run.describe()
                self.assertEqual(run.types()[-2:], ["final", "ended"], info)
                self.assertEqual(words(run.first("final")[1]["transcript"]),
                                 words(TRANSCRIPT), info)

    def test_speech_on_the_second_channel_is_not_heard(self):
        # The first channel is taken as it is, never mixed with the others.
        for channels, sample_format, rate in ROWS[:3]:
            with self.subTest(channels=channels, format=sample_format, rate=rate):
                run = self._run_with_speech_on(channels, sample_format, rate, spoken_channel=1)
                info = run.describe()
                self.assertEqual(run.types(), ["ready", "error", "ended"], info)
                self.assertEqual(run.first("error")[1]["message"], "No speech was detected",
                                 info)


if __name__ == "__main__":
    unittest.main(verbosity=2)
