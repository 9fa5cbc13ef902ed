"""The Debian package that CPack makes of this build: what it holds, what it depends on, and
lintian's verdict (no errors)."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("TAVREL_BUILD_DIR", "build")
CPACK = os.environ.get("TAVREL_CPACK", "cpack")


def setUpModule():
    global WORK, DEB
    WORK = tempfile.mkdtemp(prefix="tavrel-deb-")
    result = subprocess.run(
        [CPACK, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "DEB", "-B", WORK],
        cwd=BUILD, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    debs = glob.glob(os.path.join(WORK, "*.deb"))
    if result.returncode != 0 or len(debs) != 1:
        raise RuntimeError(f"cpack made {debs}:\n{result.stdout}\n{result.stderr}")
    DEB = debs[0]


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def deb(option, *fields):
    return subprocess.run(["dpkg-deb", option, DEB, *fields], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, check=True).stdout


class DebianPackageTest(unittest.TestCase):
    def test_the_programs_and_their_data_are_under_usr(self):
        listed = {line.split()[-1].removeprefix("./") for line in deb("--contents").splitlines()}
        expected = [
            "usr/bin/speech-transcriber", "usr/bin/audio-input-list", "usr/bin/speech-enrol",
            "usr/bin/speech-enrol-record", "usr/share/tavrel-speech/lighting.lm.bin",
            "usr/share/tavrel-speech/lighting.dict", "usr/share/tavrel-speech/lighting.live.dict",
            "usr/share/tavrel-speech/lighting.grammar", "usr/share/tavrel-speech/general.lm.bin",
            "usr/share/tavrel-speech/models.manifest",
            "usr/share/tavrel-speech/enrolment-prompts.txt",
            "usr/share/tavrel-speech/acoustic-model/means",
            "usr/share/tavrel-speech/acoustic-model/mdef",
            "usr/share/tavrel-speech/neural/whisper-base-q8_0.bin",
            "usr/share/tavrel-speech/neural/models.manifest",
            "usr/share/doc/tavrel-speech/copyright", "usr/share/doc/tavrel-speech/changelog.gz",
        ]
        for path in expected:
            with self.subTest(path):
                self.assertIn(path, listed)

    def test_dependencies_cover_the_loaded_libraries_and_the_enrolment_tools(self):
        depends = [d.strip().split()[0] for d in deb("--field", "Depends").split(",")]
        # Found by dpkg-shlibdeps from what the programs link, and the tools speech-enrol runs.
        for package in ["libpulse0", "libpocketsphinx3", "libsphinxbase3", "libsamplerate0",
                        "libssl3", "libc6", "python3", "python3-rich", "sox", "pocketsphinx",
                        "sphinxbase-utils", "sphinxtrain"]:
            with self.subTest(package):
                self.assertIn(package, depends)
        description = deb("--field", "Description").splitlines()
        self.assertTrue(description[0].strip(), description)
        for line in description:
            self.assertLessEqual(len(line), 80, line)

    def test_lintian_reports_no_error(self):
        result = subprocess.run(["lintian", "--fail-on", "error", DEB], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], result.stdout + result.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
