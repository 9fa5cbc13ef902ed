"""speech-transcriber hears a spoken lighting instruction from a private sound server's pipe
source: "ready", partial results, the right final transcript and "ended" by itself."""

import os
import shutil
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pulse_fixture import LEAD_IN, PipeSource  # noqa: E402
from sound_server import SoundServer  # noqa: E402
from transcriber_support import (SLOW, Run, check_run, last_voice_seconds,  # noqa: E402
                                 program_without_neural_model, words)

INSTRUCTION = "go to cue twelve"
TRANSCRIPT = "go to cue 12"  # the instruction as the host receives it
STOCK_MEANS = "/usr/share/pocketsphinx/model/en-us/en-us/means"


def means_profile(change, fix_checksum=True):
    """The acoustic model's means with every value passed through `change`, in the model's own
    format: the shape of a voice profile that speech-enrol writes."""
    with open(STOCK_MEANS, "rb") as f:
        data = bytearray(f.read())
    body = data.index(b"endhdr\n") + len(b"endhdr\n")
    words = (len(data) - body) // 4
    (count,) = struct.unpack_from("<I", data, body + 28)
    values = struct.unpack_from(f"<{count}f", data, body + 32)
    struct.pack_into(f"<{count}f", data, body + 32, *map(change, values))
    if fix_checksum:
        checksum = 0
        for (word,) in struct.iter_unpack("<I", data[body + 4:body + 4 * (words - 1)]):
            checksum = (((checksum << 20) | (checksum >> 12)) + word) & 0xFFFFFFFF
        struct.pack_into("<I", data, body + 4 * (words - 1), checksum)
    return bytes(data)


class SpokenInstructionTest(unittest.TestCase):
    def test_instruction_is_transcribed_and_the_run_ends_by_itself(self):
        formats = [
            PipeSource("mic", channels=1, rate=16000, sample_format="s16le"),
            PipeSource("mic", channels=2, rate=48000, sample_format="float32le"),
            PipeSource("mic", channels=1, rate=44100, sample_format="s16le"),
        ]
        for source in formats:
            with self.subTest(rate=source.rate, channels=source.channels,
                              format=source.sample_format):
                self._speak_and_check(source)

    def _speak_and_check(self, source):
        with SoundServer([source], default_source="mic") as server:
            feeder = server.start_feeder("mic")
            speech = server.speech_audio("mic", INSTRUCTION, lead_in=LEAD_IN)
            run = Run(server.env)
            ready = run.wait_for("ready", 10 * SLOW)
            self.assertIsNotNone(ready, run.describe())
            queued = time.monotonic()
            feeder.queue(speech)
            voice_end = queued + last_voice_seconds(speech, source)
            status = run.finish(30 * SLOW)
            info = run.describe()
            check_run(self, run, status)

            types = run.types()
            self.assertEqual(types[0], "ready", info)
            self.assertIn("partial", types, info)
            self.assertEqual(types[-2], "final", info)
            self.assertTrue(all(t == "partial" for t in types[1:-2]), info)
            final_at, final = run.first("final")
            self.assertEqual(words(final["transcript"]), words(TRANSCRIPT), info)
            # The audio ends after 1.25 s of quiet and a poll of 0.2 s; the recogniser has its
            # result ready by then, as it finished decoding during the quiet. Checked loosely:
            # other tests may be loading the machine.
            self.assertGreater(final_at - voice_end, 1.1, info)
            self.assertLess(final_at - voice_end, 1.9 * SLOW, info)

    def test_the_users_voice_profile_is_decoded_with_and_a_broken_one_left_out(self):
        # The voice profile adapts the lighting model's engine: it serves where the neural model
        # is not installed.
        folder = tempfile.mkdtemp(prefix="tavrel-lighting-engine-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        program = program_without_neural_model(folder)
        moved = means_profile(lambda v: v * 3.0 + 5.0)
        cases = [
            # Means moved far from any voice: the profile is what the program decodes with.
            ("moved_means", moved, False),
            # A checksum that does not fit would make the library end the process.
            ("wrong_checksum", means_profile(lambda v: v * 3.0 + 5.0, fix_checksum=False), True),
            ("cut_short", moved[: len(moved) // 2], True),
        ]
        source = PipeSource("mic")
        for name, profile, heard in cases:
            with self.subTest(name), SoundServer([source], default_source="mic") as server:
                folder = os.path.join(server.env["XDG_DATA_HOME"], "tavrel-speech")
                os.makedirs(folder)
                with open(os.path.join(folder, "voice.means"), "wb") as f:
                    f.write(profile)
                feeder = server.start_feeder("mic")
                run = Run(server.env, program=program)
                self.assertIsNotNone(run.wait_for("ready", 10 * SLOW), run.describe())
                feeder.queue(server.speech_audio("mic", INSTRUCTION, lead_in=LEAD_IN))
                status = run.finish(30 * SLOW)
                info = run.describe()
                check_run(self, run, status)
                final = next((e for _, e in run.events if e["type"] == "final"), None)
                transcript = words(final["transcript"]) if final else None
                if heard:
                    self.assertEqual(transcript, words(TRANSCRIPT), info)
                else:
                    self.assertNotEqual(transcript, words(TRANSCRIPT), info)

    def test_stop_line_during_speech_gives_the_transcript_so_far(self):
        source = PipeSource("mic")
        with SoundServer([source], default_source="mic") as server:
            feeder = server.start_feeder("mic")
            speech = server.speech_audio("mic", "go to cue twelve and fade channel three to fifty")
            run = Run(server.env)
            self.assertIsNotNone(run.wait_for("ready", 10 * SLOW), run.describe())
            feeder.queue(speech)
            time.sleep(1.5)
            stopped = time.monotonic()
            run.stop_line()
            status = run.finish(30 * SLOW)
            info = run.describe()
            check_run(self, run, status)
            self.assertEqual(run.types()[-2], "final", info)
            final_at, final = run.first("final")
            self.assertTrue(final["transcript"].strip(), info)
            # Decoding the speech so far takes a few tenths of a second on an idle machine and up
            # to about one on a loaded one; the recogniser's own fallback would give its best
            # hypothesis only after 3 s and the session's grace period ends at 4 s, so a final
            # within 2 s is the decoded one.
            self.assertLess(final_at - stopped, 2.0 * SLOW, info)


if __name__ == "__main__":
    unittest.main()
