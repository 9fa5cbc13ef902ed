"""The programs as `cmake --install` leaves them: installed into one prefix, moved to another, and
run from there against a private sound server.

The tree is installed once for the whole file. The end-to-end speech test and the device report
run unchanged against the moved programs; then the system's acoustic model is replaced (in a
mount namespace of the program's own, so the machine's files stay as they are) by one of the
same format with other values, as an upgrade of the system's model package would bring: the
installed program still recognises from its own copy, while a program of the build tree, which
reads the system's files, reports recognition unavailable.

With TAVREL_INSTALLED_PREFIX set (for instance /usr, after installing the Debian package) the same
checks run against that prefix instead, and nothing is installed.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

E2E = os.environ.get("TAVREL_E2E_DIR",
                     os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, E2E)

from pulse_fixture import LEAD_IN, PipeSource  # noqa: E402
from sound_server import SoundServer  # noqa: E402
from test_transcriber_speech import INSTRUCTION, TRANSCRIPT, means_profile  # noqa: E402
from transcriber_support import (SLOW, Run, check_run,  # noqa: E402
                                 program_without_neural_model, words)

BUILD = os.environ.get("TAVREL_BUILD_DIR", "build")
BUILD_BIN = os.environ.get("TAVREL_BIN_DIR", os.path.join(BUILD, "bin"))
CMAKE = os.environ.get("TAVREL_CMAKE", "cmake")
SYSTEM_MODEL = "/usr/share/pocketsphinx/model/en-us/en-us"

INSTALLED = [
    "bin/speech-transcriber", "bin/audio-input-list", "bin/speech-enrol",
    "bin/speech-enrol-record",
    "share/tavrel-speech/lighting.lm.bin", "share/tavrel-speech/lighting.dict",
    "share/tavrel-speech/lighting.live.dict", "share/tavrel-speech/lighting.grammar",
    "share/tavrel-speech/general.lm.bin", "share/tavrel-speech/models.manifest",
    "share/tavrel-speech/enrolment-prompts.txt",
    *(f"share/tavrel-speech/acoustic-model/{name}" for name in (
        "mdef", "means", "variances", "transition_matrices", "sendump", "feat.params",
        "noisedict")),
    "share/tavrel-speech/general/en-us-phone.lm.bin",
    "share/tavrel-speech/neural/whisper-base-q8_0.bin",
    "share/tavrel-speech/neural/models.manifest",
    "share/doc/tavrel-speech/copyright",
]
PROGRAMS = [p for p in INSTALLED if p.startswith("bin/")]


def setUpModule():
    global WORK, PREFIX, FIRST
    WORK = tempfile.mkdtemp(prefix="tavrel-installed-")
    if os.environ.get("TAVREL_INSTALLED_PREFIX"):
        PREFIX = os.environ["TAVREL_INSTALLED_PREFIX"]
        FIRST = None
        return
    FIRST = os.path.join(WORK, "first-prefix")
    PREFIX = os.path.join(WORK, "moved", "prefix")
    result = subprocess.run([CMAKE, "--install", BUILD, "--prefix", FIRST],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"cmake --install failed:\n{result.stdout}\n{result.stderr}")
    os.makedirs(os.path.dirname(PREFIX))
    os.rename(FIRST, PREFIX)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def run_e2e(script):
    env = dict(os.environ, TAVREL_BIN_DIR=os.path.join(PREFIX, "bin"))
    return subprocess.run([sys.executable, "-B", os.path.join(E2E, script)], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)


# A mount namespace of the program's own: root needs no user namespace for it (and a chroot
# allows none); another user maps itself to root in a new one.
UNSHARE = ["unshare", "--mount"] if os.geteuid() == 0 else [
    "unshare", "--map-root-user", "--mount"]


class InstallCheckTest(unittest.TestCase):
    """The check that ends an install: every file the manifest records, as recorded."""

    CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake",
                         "install_check_manifest.cmake")

    def check(self, change):
        with tempfile.TemporaryDirectory() as folder:
            share = os.path.join(folder, "tavrel-speech")
            shutil.copytree(os.path.join(PREFIX, "share", "tavrel-speech"), share)
            change(share)
            return subprocess.run([CMAKE, f"-DSHARE={share}", "-P", self.CHECK],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True)

    def test_a_tree_as_recorded_passes(self):
        result = self.check(lambda share: None)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_changed_or_missing_file_fails_the_install_by_name(self):
        def append(name):
            def change(share):
                with open(os.path.join(share, name), "ab") as f:
                    f.write(b"\0")
            return change

        def overwrite_same_size(name):
            def change(share):
                path = os.path.join(share, name)
                size = os.path.getsize(path)
                with open(path, "r+b") as f:
                    f.seek(size // 2)
                    byte = f.read(1)
                    f.seek(size // 2)
                    f.write(bytes([byte[0] ^ 1]))
            return change

        cases = [
            ("acoustic-model/means", overwrite_same_size("acoustic-model/means")),
            ("acoustic-model/noisedict", append("acoustic-model/noisedict")),
            ("lighting.dict", overwrite_same_size("lighting.dict")),
            ("lighting.live.dict", overwrite_same_size("lighting.live.dict")),
            ("lighting.grammar", overwrite_same_size("lighting.grammar")),
            ("general.lm.bin", overwrite_same_size("general.lm.bin")),
            ("acoustic-model/mdef",
             lambda share: os.remove(os.path.join(share, "acoustic-model", "mdef"))),
        ]
        for name, change in cases:
            with self.subTest(name):
                result = self.check(change)
                self.assertNotEqual(result.returncode, 0, result.stderr)
                self.assertIn(name, result.stderr)


def namespaces_usable():
    """Whether this machine lets a process bind-mount in a mount namespace of its own."""
    try:
        probe = subprocess.run(
            [*UNSHARE, "mount", "--bind", SYSTEM_MODEL, SYSTEM_MODEL],
            stdin=subprocess.DEVNULL, capture_output=True)
    except OSError:
        return False
    return probe.returncode == 0


class InstalledTreeTest(unittest.TestCase):
    def test_the_tree_holds_everything_and_nothing_names_the_first_prefix(self):
        for path in INSTALLED:
            with self.subTest(path):
                self.assertTrue(os.path.isfile(os.path.join(PREFIX, path)), path)
        for path in PROGRAMS:
            with self.subTest(path):
                self.assertTrue(os.stat(os.path.join(PREFIX, path)).st_mode & stat.S_IXUSR, path)
        # A program or file that recorded where it was installed would break once moved.
        for path in INSTALLED if FIRST else []:
            with open(os.path.join(PREFIX, path), "rb") as f:
                self.assertNotIn(FIRST.encode(), f.read(), path)

    def test_speech_end_to_end_from_the_moved_tree(self):
        result = run_e2e("test_transcriber_speech.py")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_device_report_from_the_moved_tree(self):
        result = run_e2e("test_input_list.py")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class SystemModelUpgradeTest(unittest.TestCase):
    """The system's acoustic model replaced after installing, as a package upgrade would."""

    def setUp(self):
        if not namespaces_usable():
            # A chroot, say: its root is no mount point, and it may not make a user namespace.
            self.skipTest("no mount namespace of its own for a process here (a chroot?)")
        # The system's model with other means of the same format: a model that loads, but not
        # the one the build recorded.
        self.folder = tempfile.mkdtemp(prefix="tavrel-upgraded-model-")
        self.model = os.path.join(self.folder, "en-us")
        shutil.copytree(SYSTEM_MODEL, self.model)
        with open(os.path.join(self.model, "means"), "wb") as f:
            f.write(means_profile(lambda v: v * 1.01))

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def wrapped(self, program):
        """A program that runs `program` with the replaced model over the system's folder."""
        wrapper = os.path.join(self.folder, "with-upgraded-model-" + os.path.basename(
            os.path.dirname(os.path.dirname(program))))
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"exec {' '.join(UNSHARE)} sh -c "
                    "'mount --bind \"$0\" \"$1\" && exec \"$2\"' "
                    f"'{self.model}' '{SYSTEM_MODEL}' '{program}'\n")
        os.chmod(wrapper, 0o755)
        return wrapper

    def speak(self, program):
        with SoundServer([PipeSource("mic")], default_source="mic") as server:
            feeder = server.start_feeder("mic")
            run = Run(server.env, program=program)
            self.assertIsNotNone(run.wait_for("ready", 10 * SLOW), run.describe())
            feeder.queue(server.speech_audio("mic", INSTRUCTION, lead_in=LEAD_IN))
            status = run.finish(30 * SLOW)
            check_run(self, run, status)
            return run

    # The acoustic model is the lighting model's engine's: each program runs beside its models
    # without the neural one, which would serve otherwise.
    def lighting_engine(self, program, name):
        return program_without_neural_model(os.path.join(self.folder, name), program)

    def test_the_installed_program_still_recognises(self):
        run = self.speak(self.wrapped(
            self.lighting_engine(os.path.join(PREFIX, "bin", "speech-transcriber"), "installed")))
        info = run.describe()
        self.assertEqual(run.types()[-2], "final", info)
        self.assertEqual(words(run.first("final")[1]["transcript"]), words(TRANSCRIPT), info)

    def test_a_program_reading_the_system_model_loses_recognition(self):
        # The same replacement under a program of the build tree: the change is seen, so the
        # installed program's transcript above comes from its own copy.
        run = self.speak(self.wrapped(
            self.lighting_engine(os.path.join(BUILD_BIN, "speech-transcriber"), "build")))
        info = run.describe()
        self.assertEqual(run.types(), ["ready", "error", "ended"], info)
        self.assertEqual(run.first("error")[1]["message"], "Speech recognition is unavailable",
                         info)


class WithoutProcTest(unittest.TestCase):
    """A container or a chroot that does not mount /proc, run from the installed bin/ folder: the
    models beside the working folder (../share/tavrel-speech from there) are never taken for the
    program's own, and a model the recogniser cannot open through /proc/self/fd is its error.
    Either way the run ends with an error and "ended", never with an exit of the library's."""

    # Mounted over /proc in a mount namespace of the program's own, so the machine's stays.
    NO_PROC = "mount -t tmpfs none /proc"
    # /proc with the link to the running executable alone, as a host could leave it: the program
    # finds itself, and nothing opens through /proc/self/fd.
    LINK_ONLY = NO_PROC + ' && mkdir /proc/self && ln -s "$0/speech-transcriber" /proc/self/exe'

    def setUp(self):
        try:
            probe = subprocess.run([*UNSHARE, "sh", "-c", self.NO_PROC],
                                   stdin=subprocess.DEVNULL, capture_output=True)
        except OSError:
            probe = None
        if probe is None or probe.returncode != 0:
            self.skipTest("unshare may not mount over /proc here (a chroot, or no user "
                          f"namespaces): {probe.stderr if probe else 'no unshare'}")

    def run_in_bin(self, prepare, bin_dir=None):
        bin_dir = bin_dir or os.path.join(PREFIX, "bin")
        command = [*UNSHARE, "sh", "-c", prepare + ' && cd "$0" && exec ./speech-transcriber',
                   bin_dir]
        with SoundServer([PipeSource("mic")], default_source="mic") as server:
            feeder = server.start_feeder("mic")
            run = Run(server.env, command=command)
            run.wait_for("ready", 10 * SLOW)
            feeder.queue(server.speech_audio("mic", INSTRUCTION, lead_in=LEAD_IN))
            status = run.finish(30 * SLOW)
            check_run(self, run, status)
            return run

    def test_a_program_that_cannot_find_itself_loads_no_model_beside_the_working_folder(self):
        run = self.run_in_bin(self.NO_PROC)
        info = run.describe()
        self.assertEqual(run.types(), ["error", "ended"], info)
        self.assertEqual(run.first("error")[1]["message"], "Speech recognition is unavailable",
                         info)

    def test_models_the_recogniser_cannot_open_through_proc_are_its_error(self):
        # The lighting model's engine, which hands its library the /proc/self/fd paths of the
        # files it checked: a tree without the neural model.
        folder = tempfile.mkdtemp(prefix="tavrel-without-proc-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        program = program_without_neural_model(folder, os.path.join(PREFIX, "bin",
                                                                    "speech-transcriber"))
        run = self.run_in_bin(self.LINK_ONLY, os.path.dirname(program))
        info = run.describe()
        self.assertEqual(run.types(), ["ready", "error", "ended"], info)
        self.assertEqual(run.first("error")[1]["message"], "Speech recognition is unavailable",
                         info)

    def test_the_neural_engine_reads_its_model_without_proc(self):
        # It reads the model through the descriptor it checked it through, and recognises.
        run = self.run_in_bin(self.LINK_ONLY)
        info = run.describe()
        self.assertEqual(run.types()[-2:], ["final", "ended"], info)
        self.assertEqual(words(run.first("final")[1]["transcript"]), words(TRANSCRIPT), info)


if __name__ == "__main__":
    unittest.main()
