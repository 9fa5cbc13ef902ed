"""The build step that makes the cut-down general model, or takes another build's: it takes the
other build's file only when that build cut it for the same dictionary from the same general
model, and cuts its own otherwise. Run against a stand-in for lm_tool that records its jobs."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "models" / "general_model.cmake"
CMAKE = os.environ.get("TAVREL_CMAKE", "cmake")

# Records each job on a line of jobs.log; "binary" writes "cut" as the model, and a job named in
# FAIL_JOB fails.
FAKE_TOOL = """#!/bin/sh
echo "$1" >> "$(dirname "$0")/jobs.log"
[ "$1" = "$FAIL_JOB" ] && exit 3
[ "$1" = binary ] && printf cut > "$3"
exit 0
"""


class GeneralModelScriptTest(unittest.TestCase):
    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp())
        self.cases = 0
        self.fresh()

    def tearDown(self):
        shutil.rmtree(self.root)

    def fresh(self):
        """A folder of its own for the next case: the tool, the general model and two builds."""
        self.cases += 1
        self.dir = self.root / str(self.cases)
        self.dir.mkdir()
        self.tool = self.dir / "lm_tool"
        self.tool.write_text(FAKE_TOOL)
        self.tool.chmod(0o755)
        self.general = self.dir / "en-us.lm.bin"
        self.general.write_text("general")
        self.ours = self.dir / "ours"
        self.ours.mkdir()
        (self.ours / "lighting.dict").write_text("cue K Y UW\n")
        self.theirs = self.dir / "theirs"
        self.theirs.mkdir()
        self.out = self.ours / "general.lm.bin"

    def run_script(self, from_path=None, fail_job=""):
        args = [CMAKE, f"-DTOOL={self.tool}", f"-DGENERAL={self.general}",
                f"-DDICTIONARY={self.ours / 'lighting.dict'}",
                f"-DARPA={self.dir / 'general.arpa'}", f"-DOUT={self.out}"]
        if from_path is not None:
            args.append(f"-DFROM={from_path}")
        args += ["-P", str(SCRIPT)]
        env = dict(os.environ, FAIL_JOB=fail_job)
        return subprocess.run(args, capture_output=True, text=True, env=env)

    def jobs(self):
        log = self.dir / "jobs.log"
        return log.read_text().split() if log.exists() else []

    def other_build(self, dictionary="cue K Y UW\n", older_than_general=False):
        model = self.theirs / "general.lm.bin"
        model.write_text("copied")
        if dictionary is not None:
            (self.theirs / "lighting.dict").write_text(dictionary)
        if older_than_general:
            stat = self.general.stat()
            os.utime(model, (stat.st_atime - 60, stat.st_mtime - 60))
        else:
            stat = model.stat()
            os.utime(self.general, (stat.st_atime - 60, stat.st_mtime - 60))
        return model

    def test_takes_or_cuts(self):
        # name: (the other build's file, what ends up here, why it was not taken)
        cases = {
            "no other build": (lambda: None, "cut", None),
            "the same dictionary": (lambda: self.other_build(), "copied", None),
            "another dictionary": (lambda: self.other_build("cue K Y UW1\n"), "cut",
                                   "was cut for another dictionary"),
            "no dictionary beside it": (lambda: self.other_build(None), "cut",
                                        "has no dictionary beside it"),
            "cut before the general model changed":
                (lambda: self.other_build(older_than_general=True), "cut",
                 "is older than the general model"),
            "a path with no file": (lambda: self.theirs / "missing.lm.bin", "cut",
                                    "is not there"),
        }
        for name, (make_from, expected, why) in cases.items():
            with self.subTest(name):
                self.fresh()
                result = self.run_script(make_from())
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(self.out.read_text(), expected)
                self.assertEqual(self.jobs(), [] if expected == "copied" else
                                 ["restrict", "binary"])
                if why is not None:
                    self.assertIn(f"{why}; cutting the general model here", result.stdout)

    def test_a_failed_job_fails_the_step(self):
        for job in ("restrict", "binary"):
            with self.subTest(job):
                self.fresh()
                result = self.run_script(fail_job=job)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(f"lm_tool {job} failed", result.stderr)
                self.assertFalse(self.out.exists())


if __name__ == "__main__":
    unittest.main()
