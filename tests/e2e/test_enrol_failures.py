"""speech-enrol when the machine does not play along: a damaged saved session, files where its
folders belong, a data folder it cannot make, a disk that is full while it records or installs the
profile, a folder named as the profile, and a recorder that is missing. Each ends with one plain
sentence and status 1, or, for a damaged saved session, sets it aside and starts again; the old
profile is kept, and nothing partial is left where speech-transcriber looks.

The full disk is a small tmpfs filled to its last block, which needs root; without it those rows
are skipped.
"""

import contextlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from enrol_session import TOOL, GuidedSession  # noqa: E402
from pulse_fixture import PipeSource  # noqa: E402
from sound_server import SoundServer  # noqa: E402

PROMPTS = 2
OLD_PROFILE = b"the profile from before"
BIN = pathlib.Path(TOOL).parent
SHARE = BIN.parent / "share" / "tavrel-speech"


def prompts(count):
    lines = (SHARE / "enrolment-prompts.txt").read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")][:count]


@contextlib.contextmanager
def full_disk(folder):
    """A tmpfs at `folder` with no free block left, once the caller's files are in place: the
    context gives a function that fills it."""
    folder.mkdir(parents=True, exist_ok=True)
    if os.geteuid() != 0 or subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", str(folder)],
            capture_output=True).returncode != 0:
        raise unittest.SkipTest("a full disk needs a tmpfs mount, which needs root")

    def fill():
        fd = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            with contextlib.suppress(OSError):
                while os.write(fd, b"\0" * 4096):
                    pass
        finally:
            os.close(fd)

    try:
        yield fill
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=True)


def partial_files(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*")
                  if p.name.endswith(".partial") or ".take." in p.name)


class EnrolFailures(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="speech-enrol-failures."))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def old_profile(self, data):
        """Puts an old profile in the data folder `data`; its path."""
        profile = data / "tavrel-speech" / "voice.means"
        profile.parent.mkdir(parents=True, exist_ok=True)
        profile.write_bytes(OLD_PROFILE)
        return profile

    def small_share(self):
        """The first prompts with their recordings, for enrolling in seconds."""
        share, recordings = self.work / "share", self.work / "recordings"
        if share.is_dir():
            return share, recordings
        share.mkdir()
        recordings.mkdir()
        texts = prompts(4)
        (share / "enrolment-prompts.txt").write_text("\n".join(texts) + "\n")
        shutil.copy(SHARE / "lighting.dict", share)
        for number, text in enumerate(texts, 1):
            subprocess.run(["espeak-ng", "-v", "en-us", "-w", str(recordings / f"{number:02d}.wav"),
                            text], check=True, capture_output=True)
        return share, recordings

    def test_each_failure_is_one_sentence_and_the_old_profile_stays(self):
        source = PipeSource("mic", channels=1, rate=48000)
        with SoundServer([source], default_source="mic") as server:
            feeder = server.start_feeder("mic")

            def session(data, speak=False, env=None):
                """The guided session with `data` as XDG_DATA_HOME, a prompt spoken or not."""
                run = GuidedSession(dict(env or server.env, XDG_DATA_HOME=str(data)),
                                    ("--prompt-count", str(PROMPTS)))
                if speak:
                    _, _, text = run.next_prompt()
                    run.speak(server, feeder, text)
                return run

            def batch(data, *args, tool=TOOL):
                return subprocess.run([sys.executable, "-B", str(tool), *args],
                                      env=dict(server.env, XDG_DATA_HOME=str(data)),
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=120)

            def a_file_at(relative):
                def prepare(data, stack):
                    profile = self.old_profile(data)
                    if relative == "tavrel-speech":
                        shutil.rmtree(profile.parent)
                    target = data / relative
                    target.write_bytes(OLD_PROFILE)  # what is there must stay as it is
                    return session(data), target
                return prepare

            def full_while_recording(data, stack):
                fill = stack.enter_context(full_disk(data))
                profile = self.old_profile(data)
                fill()
                return session(data, speak=True), profile

            def full_while_installing(data, stack):
                share, recordings = self.small_share()
                fill = stack.enter_context(full_disk(data))
                profile = self.old_profile(data)
                fill()
                return batch(data, "--recordings", str(recordings), "--share", str(share)), \
                    profile

            def out_a_folder(data, stack):
                share, recordings = self.small_share()
                (self.work / "folder").mkdir()
                return batch(data, "--recordings", str(recordings), "--share", str(share),
                             "--out", str(self.work / "folder")), self.old_profile(data)

            def recorder_missing(data, stack):
                alone = self.work / "bin"
                alone.mkdir()
                shutil.copy(TOOL, alone)
                return batch(data, "--recordings", str(self.work), tool=alone / "speech-enrol"), \
                    self.old_profile(data)

            def under_proc(data, stack):
                return session(pathlib.Path("/proc/self/enrolment-data")), None

            cases = [
                ("enrolment_a_file", a_file_at("tavrel-speech/enrolment"),
                 r"\S+/tavrel-speech/enrolment is a file where speech-enrol keeps a folder: move "
                 r"it away and run speech-enrol again"),
                ("data_folder_a_file", a_file_at("tavrel-speech"),
                 r"\S+/tavrel-speech is a file where speech-enrol keeps a folder: move it away "
                 r"and run speech-enrol again"),
                ("data_under_proc", under_proc,
                 r"Cannot make the folder /proc/self/enrolment-data/tavrel-speech: \w[^.\n]*"),
                ("disk_full_while_recording", full_while_recording,
                 r"The recording could not be saved: cannot write \S+/01\.take\.wav: No space "
                 r"left on device\."),
                ("disk_full_while_installing", full_while_installing,
                 r"The voice profile was not installed, and any profile before it is kept: "
                 r"Cannot write \S+/voice\.means: No space left on device"),
                ("out_a_folder", out_a_folder,
                 r"\S+/folder is a folder; the voice profile needs the name of a file"),
                ("recorder_missing", recorder_missing,
                 r"The recorder speech-enrol-record cannot be run from \S+/bin/"
                 r"speech-enrol-record \(No such file or directory\): build every program, or "
                 r"install them together"),
            ]
            for name, prepare, sentence in cases:
                with self.subTest(name), contextlib.ExitStack() as stack:
                    data = self.work / name
                    run, kept = prepare(data, stack)
                    if isinstance(run, GuidedSession):
                        run.wait_for(rf"speech-enrol: {sentence}\n", 60)
                        status, output = run.finish(), run.screen
                    else:
                        status, output = run.returncode, run.stdout + run.stderr
                        self.assertEqual(run.stdout, "")
                        self.assertRegex(run.stderr, rf"^speech-enrol: {sentence}\n\Z")
                    self.assertEqual(status, 1, output)
                    self.assertNotIn("Traceback", output)
                    if kept is not None:
                        self.assertEqual(kept.read_bytes(), OLD_PROFILE)
                    if data.is_dir():
                        self.assertEqual(partial_files(data), [])

    def test_a_damaged_saved_session_is_set_aside_and_the_session_starts_again(self):
        nested = "[" * 200000 + "]" * 200000
        cases = [
            ("position_too_large_for_a_number", f'{{"prompts": {PROMPTS}, "position": 1e400}}'),
            ("skipped_too_large_for_a_number",
             f'{{"prompts": {PROMPTS}, "position": 1, "skipped": [1e400]}}'),
            ("nested_200000_deep", nested),
            ("nested_10000_deep", "[" * 10000 + "]" * 10000),
            ("position_negative", f'{{"prompts": {PROMPTS}, "position": -5}}'),
            ("position_negative_alone", '{"position":-5}'),
            ("position_too_large_alone", '{"position":1e400}'),
            ("position_past_the_end", f'{{"prompts": {PROMPTS}, "position": 7}}'),
            ("skipped_not_a_prompt", f'{{"prompts": {PROMPTS}, "position": 1, "skipped": [0]}}'),
            ("position_a_string", f'{{"prompts": {PROMPTS}, "position": "1"}}'),
            ("not_utf8", b'{"prompts": 2, "position": "\xff"}'),
            ("a_folder", None),
        ]
        source = PipeSource("mic", channels=1, rate=48000)
        with SoundServer([source], default_source="mic") as server:
            for name, saved in cases:
                with self.subTest(name):
                    data = self.work / name
                    profile = self.old_profile(data)
                    folder = data / "tavrel-speech" / "enrolment"
                    folder.mkdir(mode=0o700)
                    (folder / "02.wav").write_bytes(b"a recording of prompt 2")
                    state = folder / "session.json"
                    if saved is None:
                        state.mkdir()
                    else:
                        state.write_bytes(saved if isinstance(saved, bytes) else saved.encode())
                    run = GuidedSession(dict(server.env, XDG_DATA_HOME=str(data)),
                                        ("--prompt-count", str(PROMPTS)))
                    # The screen wraps the sentence where it likes.
                    match = run.wait_for(
                        r"The saved state of the last session was damaged; it is set aside as "
                        r"(\S+), and the session starts again from the first prompt; its "
                        r"recordings are kept\.".replace(" ", r"\s+"))
                    self.assertEqual(run.next_prompt()[:2], (1, PROMPTS))
                    run.key("q")
                    run.wait_for(rf"Stopped at prompt 1 of {PROMPTS}, with 1 recorded\.")
                    self.assertEqual(run.finish(), 0, run.screen)
                    self.assertNotIn("Traceback", run.screen)

                    aside = pathlib.Path(match.group(1))
                    self.assertRegex(aside.name, r"^session-damaged-\d{8}-\d{6}\.json$")
                    if saved is None:
                        self.assertTrue(aside.is_dir())
                    else:
                        self.assertEqual(aside.read_bytes(), saved if isinstance(saved, bytes)
                                         else saved.encode())
                    self.assertEqual((folder / "02.wav").read_bytes(), b"a recording of prompt 2")
                    # The quit saved a state that the next start reads again.
                    self.assertEqual(state.read_text(), f'{{"prompts": {PROMPTS}, '
                                                        '"position": 0, "skipped": []}')
                    self.assertEqual(profile.read_bytes(), OLD_PROFILE)


if __name__ == "__main__":
    unittest.main()
