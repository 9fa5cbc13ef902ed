"""The checks that the macOS workflow makes of one run of each program, tried here on tables of
streams and reports, and run against this build's programs (no sound server: the transcriber fails
cleanly, and the report is "[]")."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / ".github" / "scripts" / "macos_checks.py"
sys.path.insert(0, str(SCRIPT.parent))

from macos_checks import device_report_problems, event_stream_problems  # noqa: E402

BIN = os.environ.get("TAVREL_BIN_DIR", "build/bin")

READY = '{"type":"ready"}\n'
ENDED = '{"type":"ended"}\n'


class EventStreamTest(unittest.TestCase):
    def test_valid_streams(self):
        cases = {
            "whole run": READY + '{"type":"partial","transcript":"go"}\n'
                         '{"transcript":"go to cue one","type":"final"}\n' + ENDED,
            "failed before ready": '{"type":"error","message":"No microphone input is available"}\n'
                                   + ENDED,
            "ended from outside after ready": READY,
            "nothing written": "",
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.assertEqual(event_stream_problems(text), [])

    def test_invalid_streams(self):
        cases = {
            "not JSON": READY + "ready\n",
            "unknown type": '{"type":"done"}\n',
            "final without transcript": READY + '{"type":"final"}\n' + ENDED,
            "error with a number": '{"type":"error","message":3}\n' + ENDED,
            "extra member": '{"type":"ended","at":1}\n',
            "line after ended": READY + ENDED + READY,
            "partial after final": READY + '{"type":"final","transcript":"a"}\n'
                                   '{"type":"partial","transcript":"a"}\n' + ENDED,
            "two readies": READY + READY + ENDED,
            "no line feed at the end": READY + '{"type":"ended"}',
            "not an object": "[]\n",
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.assertNotEqual(event_stream_problems(text), [])


class DeviceReportTest(unittest.TestCase):
    def test_reports(self):
        good = '[{"uid":"a","name":"Desk Microphone","inputChannels":1},' \
               '{"uid":"","name":"","inputChannels":8}]'
        cases = [
            ("two devices", good, True),
            ("no device", "[]", True),
            ("line feed after it", "[]\n", False),
            ("not JSON", "[", False),
            ("an object", "{}", False),
            ("no channels", '[{"uid":"a","name":"b","inputChannels":0}]', False),
            ("channels as text", '[{"uid":"a","name":"b","inputChannels":"1"}]', False),
            ("channels as true", '[{"uid":"a","name":"b","inputChannels":true}]', False),
            ("missing name", '[{"uid":"a","inputChannels":1}]', False),
        ]
        for name, text, valid in cases:
            with self.subTest(name):
                self.assertEqual(device_report_problems(text) == [], valid,
                                 device_report_problems(text))


class RunOnceTest(unittest.TestCase):
    """The subcommands as the workflow calls them, on this build's programs."""

    def run_check(self, check, program, logs):
        env = {k: v for k, v in os.environ.items() if k != "GITHUB_STEP_SUMMARY"}
        # No sound server to reach: the runs end at once with their failure as output.
        env["PULSE_SERVER"] = "unix:" + os.path.join(logs, "no-server")
        return subprocess.run([sys.executable, "-B", str(SCRIPT), check,
                               os.path.join(BIN, program), "--logs", logs],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)

    def test_runs_are_logged_and_judged_by_their_output(self):
        with tempfile.TemporaryDirectory() as logs:
            transcriber = self.run_check("transcriber", "speech-transcriber", logs)
            self.assertEqual(transcriber.returncode, 0, transcriber.stdout + transcriber.stderr)
            report = self.run_check("device-report", "audio-input-list", logs)
            self.assertEqual(report.returncode, 0, report.stdout + report.stderr)
            kept = pathlib.Path(logs)
            self.assertEqual((kept / "audio-input-list.out").read_text(), "[]")
            self.assertEqual((kept / "speech-transcriber.status").read_text(), "0\n")
            self.assertTrue((kept / "speech-transcriber.out").read_text().endswith(ENDED))
            self.assertIn("exit status 0", transcriber.stdout)

    def test_a_program_that_writes_no_event_lines_fails_the_check(self):
        with tempfile.TemporaryDirectory() as logs:
            fake = os.path.join(logs, "speech-transcriber")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\necho listening\nexit 3\n")
            os.chmod(fake, 0o755)
            result = subprocess.run([sys.executable, "-B", str(SCRIPT), "transcriber", fake,
                                     "--logs", logs], stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn("::error::", result.stdout)
            self.assertEqual(pathlib.Path(logs, "speech-transcriber.status").read_text(), "3\n")


if __name__ == "__main__":
    unittest.main()
