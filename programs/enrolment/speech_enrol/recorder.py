"""The recorder's client: speech-enrol-record run to its end or followed line by line, and what
it answers of the settings that speech-transcriber decides."""
import os
import pathlib
import signal
import subprocess

from .files import HERE, EnrolError, reason

# The recorder beside the tool also answers what speech-transcriber decides: where the voice profile
# goes, which acoustic model it adapts, the recording limits, and whether a profile is usable.
RECORDER = HERE / "speech-enrol-record"


def recorder(*arguments, **options):
    """Runs speech-enrol-record to its end; its result, with standard output as text."""
    try:
        return subprocess.run([str(RECORDER), *arguments], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="surrogateescape",
                              **options)
    except OSError as e:
        raise recorder_missing(e) from e


def recorder_missing(error):
    return EnrolError(f"The recorder speech-enrol-record cannot be run from {RECORDER} "
                      f"({reason(error)}): build every program, or install them together")


_settings = {}


def setting(name):
    """What speech-enrol-record says of `name` (see its "settings"); None when it says nothing."""
    if not _settings:
        result = recorder("settings")
        if result.returncode != 0:
            raise EnrolError(f"The recorder {RECORDER} did not give its settings")
        for line in result.stdout.splitlines():
            key, _, value = line.partition(" ")
            _settings[key] = value
    return _settings.get(name)


def profile_path():
    """Where speech-transcriber looks for the voice profile."""
    path = setting("profile")
    if not path:
        raise EnrolError("Neither XDG_DATA_HOME nor HOME gives a folder for the voice profile")
    return pathlib.Path(path)


def acoustic_model():
    return pathlib.Path(setting("acoustic-model"))


def seconds(name):
    return float(setting(name))


def check_profile(path):
    """The adapted means pass the check that speech-transcriber makes before it loads a profile."""
    if recorder("check-profile", str(path)).returncode != 0:
        raise EnrolError("The adapted means are not a voice profile that speech-transcriber "
                         "can load")


def decode(files, profile=None):
    """The lighting model's transcripts of 16 kHz mono recordings, with the stock acoustic model
    or with a voice profile."""
    options = ["--profile", str(profile)] if profile else []
    result = recorder("decode", *options, *[str(f) for f in files])
    lines = result.stdout.splitlines()
    if result.returncode != 0 or len(lines) != len(files):
        raise EnrolError("Decoding the recordings failed: " + result.stderr.strip())
    return lines


class Recorder:
    """One run of speech-enrol-record and its progress lines."""

    def __init__(self, arguments):
        try:
            self.proc = subprocess.Popen([str(RECORDER), *arguments], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        except OSError as e:
            raise recorder_missing(e) from e
        self.pending = b""

    def lines(self):
        """The complete lines that have arrived; None once the recorder has closed its output."""
        data = os.read(self.proc.stdout.fileno(), 4096)
        if not data:
            return None
        self.pending += data
        *complete, self.pending = self.pending.split(b"\n")
        return [line.decode("utf-8", "replace").split(" ", 1) for line in complete]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()
        self.proc.stdout.close()


def failure_sentence(reason, description):
    if reason == "no-microphone":
        return "There is no microphone: the sound server has no input to record from."
    if reason == "stopped":
        return f"The recording stopped: {description}."
    if reason == "write":
        return f"The recording could not be saved: {description}."
    return f"Could not record from the microphone through the sound server: {description}."


def probe_microphone():
    result = recorder("probe")
    words = result.stdout.strip().split(" ", 2)
    if result.returncode != 0 or words[0] != "listening":
        if len(words) >= 2 and words[0] == "failed":
            raise EnrolError(failure_sentence(words[1], words[2] if len(words) > 2 else ""))
        detail = result.stderr.strip().splitlines()
        raise EnrolError("Could not record from the microphone through the sound server"
                         + (f": {detail[-1]}" if detail else "."))
