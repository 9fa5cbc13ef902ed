#!/usr/bin/python3
"""Enrols a speaker: adapts the acoustic model to their voice from recordings of the prompts.

Run with no arguments in a terminal, it guides the speaker through the prompts: each one is shown,
recorded from the default microphone (speech-enrol-record, through the capture engine and voice
check of speech-transcriber: recording starts with the voice and stops after the same 1.25 s of
quiet), and checked at once; a recording that is too quiet, clipped, cut off or not the prompt is
asked for again. A session that is quit carries on where it stopped on the next start. Then the
acoustic model is adapted to the recordings, the stock and the adapted model are compared on them,
and the result is installed as the voice profile that speech-transcriber loads on its next start.
The recordings live in $XDG_DATA_HOME/tavrel-speech/enrolment (the user's alone) until the
profile is made, and are deleted then unless --keep-recordings is given.

For scripts, recordings made elsewhere (one per prompt, named after the prompt's number: 01.wav,
02.wav, ...; any rate or channel count, sox converts) are enrolled with --recordings.

  speech-enrol [--keep-recordings]
  speech-enrol --prompts
  speech-enrol --recordings DIR [--out FILE]

Adapting: the recordings are aligned with their prompts, the model's Gaussian means move towards
the voice (a linear transform over all of them first, then each one by how much of the voice it
has seen). The profile holds only adapted means.

Needs sox, pocketsphinx, sphinxbase-utils and sphinxtrain (Debian: apt-get install sox
pocketsphinx sphinxbase-utils sphinxtrain),
and python3-rich for the guided session.
Exits with status 0 on success and 1 with a readable message otherwise.
"""
import argparse
import array
import codecs
import contextlib
import itertools
import json
import math
import os
import pathlib
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty
import wave

HERE = pathlib.Path(__file__).resolve().parent
SHARE = HERE.parent / "share" / "tavrel-speech"
SPHINXTRAIN = pathlib.Path("/usr/lib/sphinxtrain")
# The recorder beside the tool also answers what speech-transcriber decides: where the voice profile
# goes, which acoustic model it adapts, the recording limits, and whether a profile is usable.
RECORDER = HERE / "speech-enrol-record"

# Fewer recordings that match their prompt than this give too little of the voice to adapt to
# (half the prompts, for a shorter list of them).
MIN_ALIGNED = 20

# The guided session. A recording whose loudest 20 ms are below this root-mean-square level (full
# scale 1.0, about -30 dB) is too quiet to learn from.
QUIET_LEVEL = 0.03
# Samples at or beyond this magnitude (16-bit) are clipped; more than a few of them distort.
CLIPPED_SAMPLE = 32440
CLIPPED_LIMIT = 8
# A recording is the prompt when the stock model's transcript differs from it in at most this
# share of the prompt's letters: it hears a new voice imperfectly (measured: up to half), but a
# different sentence differs in more than two thirds.
MISMATCH = 0.6


class EnrolError(Exception):
    pass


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


def min_aligned(total):
    return min(MIN_ALIGNED, (total + 1) // 2)


def reason(error):
    """The system's description of a failed file operation."""
    return error.strerror or str(error)


def private_folder(path):
    """A folder only the user may enter (made so, or made so again)."""
    try:
        path.mkdir(parents=True, exist_ok=True, mode=0o700)
        os.chmod(path, 0o700)
    except FileExistsError as e:
        raise EnrolError(f"{path} is a file where speech-enrol keeps a folder: move it away and "
                         "run speech-enrol again") from e
    except OSError as e:
        raise EnrolError(f"Cannot make the folder {path}: {reason(e)}") from e
    return path


def write_private(path, data):
    """Replaces the file in one step with one that only the user may read. On a failure the old
    file stays as it was and nothing is left beside it."""
    partial = path.with_name(path.name + ".partial")
    try:
        partial.unlink(missing_ok=True)  # left by a run that was cut off
        fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                # A full disk may show only here; the old file must not be replaced by a short one.
                os.fsync(f.fileno())
            os.replace(partial, path)
        except BaseException:
            with contextlib.suppress(OSError):
                partial.unlink()
            raise
    except OSError as e:
        raise EnrolError(f"Cannot write {path}: {reason(e)}") from e


def read_prompts(share):
    path = share / "enrolment-prompts.txt"
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError as e:
        raise EnrolError(f"Cannot read the prompts {path}: {e.strerror}") from e
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")]


def run(command, log):
    """Runs a tool with its arguments as a list (no shell); its output goes to the work log."""
    with open(log, "ab") as out:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    if result.returncode != 0:
        # The work folder goes away with the failure: its last word comes along.
        lines = [l for l in pathlib.Path(log).read_text(errors="replace").splitlines() if l.strip()]
        last = next((l for l in reversed(lines) if "ERROR" in l), lines[-1] if lines else "")
        raise EnrolError(f"{pathlib.Path(command[0]).name} failed: {last.strip()}")


def dictionary_words(path):
    try:
        with open(path, encoding="utf-8") as f:
            return {line.split()[0].split("(")[0] for line in f if line.strip()}
    except OSError as e:
        raise EnrolError(f"Cannot read the dictionary {path}: {e.strerror}") from e


def need_tools():
    tools = [shutil.which("sox"), shutil.which("sphinx_fe"),
             shutil.which("pocketsphinx_mdef_convert")]
    tools += [str(SPHINXTRAIN / t) if (SPHINXTRAIN / t).is_file() else None
              for t in ("bw", "mllr_solve", "mllr_transform", "map_adapt")]
    if None in tools:
        raise EnrolError("Enrolment needs sox, pocketsphinx, sphinxbase-utils and sphinxtrain: "
                         "apt-get install sox pocketsphinx sphinxbase-utils sphinxtrain")


def write_mixture_weights(sendump, out):
    """The model ships its mixture weights quantised for decoding (sendump: for each stream and
    Gaussian, one byte per senone, minus the log weight in steps of 1024 in base 1.0001). The
    training tools read them as floats, so they are expanded back."""
    data = sendump.read_bytes()
    at = 0
    while True:  # header: length-prefixed strings up to a zero length
        (length,) = struct.unpack_from("<i", data, at)
        at += 4
        if length == 0:
            break
        at += length
    # The model's three feature streams of 128 Gaussians each.
    streams, densities_expected = 3, 128
    densities, senones = struct.unpack_from("<ii", data, at)
    at += 8
    if densities != densities_expected or len(data) - at != streams * densities * senones:
        raise EnrolError(f"Unexpected layout of {sendump}")
    table = [1.0001 ** -(v << 10) for v in range(256)]
    values = []
    for senone in range(senones):
        for stream in range(streams):
            base = at + stream * densities * senones + senone
            values.extend(table[data[base + d * senones]] for d in range(densities))
    with open(out, "wb") as f:
        f.write(b"s3\nversion 1.0\nendhdr\n")
        # The format's byte-order mark, then its counts.
        f.write(struct.pack("<IIIII", 0x11223344, senones, streams, densities, len(values)))
        f.write(struct.pack(f"<{len(values)}f", *values))


def check_profile(path):
    """The adapted means pass the check that speech-transcriber makes before it loads a profile."""
    if recorder("check-profile", str(path)).returncode != 0:
        raise EnrolError("The adapted means are not a voice profile that speech-transcriber "
                         "can load")


# Stages of adapting, as the guided session shows them.
ADAPT_STAGES = (
    "Reading the recordings",
    "Computing the features of the speech",
    "Aligning the recordings with their prompts",
    "Moving all of the model towards your voice",
    "Aligning the recordings again",
    "Adapting each sound of the model to your voice",
    "Checking the voice profile",
)


def adapt(recordings, prompts, share, work, stage=lambda name: None):
    """Adapts the acoustic model to the recordings ({prompt number: file}) in the folder `work`.
    Returns the number of recordings aligned with their prompts and the adapted means' file.
    `stage` is told the name of each stage as it begins."""
    dictionary = share / "lighting.dict"
    known = dictionary_words(dictionary)
    unknown = sorted({w for p in prompts for w in p.split() if w not in known})
    if unknown:
        raise EnrolError("Prompt words without a pronunciation: " + " ".join(unknown))
    log = work / "log.txt"
    (work / "audio").mkdir()
    stage(ADAPT_STAGES[0])
    ids, transcripts = [], []
    for number in sorted(recordings):
        run(["sox", "-q", "-D", str(recordings[number]), "-t", "raw", "-r", "16000", "-c", "1",
             "-b", "16", "-e", "signed-integer", str(work / "audio" / f"{number:02d}.raw")], log)
        ids.append(f"{number:02d}")
        transcripts.append(f"<s> {prompts[number - 1]} </s> ({number:02d})")
    (work / "ids").write_text("\n".join(ids) + "\n")
    (work / "transcripts").write_text("\n".join(transcripts) + "\n")

    # Features exactly as the decoder computes them.
    stage(ADAPT_STAGES[1])
    source_model = acoustic_model()
    run(["sphinx_fe", "-argfile", str(source_model / "feat.params"), "-samprate", "16000",
         "-nfft", "512", "-dither", "yes", "-seed", "1", "-c", str(work / "ids"),
         "-di", str(work / "audio"), "-do", str(work / "audio"), "-ei", "raw", "-eo", "mfc",
         "-raw", "yes", "-input_endian", "little"], log)
    model = work / "model"
    shutil.copytree(source_model, model)
    run(["pocketsphinx_mdef_convert", "-text", str(source_model / "mdef"),
         str(model / "mdef.txt")], log)
    write_mixture_weights(source_model / "sendump", model / "mixture_weights")

    def accumulate(means, into):
        """Aligns the recordings with their prompts and gathers the counts for adapting;
        returns how many recordings could be aligned."""
        into.mkdir()
        bw_log = into / "log.txt"
        run([str(SPHINXTRAIN / "bw"), "-hmmdir", str(model), "-meanfn", str(means),
             "-moddeffn", str(model / "mdef.txt"), "-ts2cbfn", ".ptm.",
             "-feat", "1s_c_d_dd", "-svspec", "0-12/13-25/26-38", "-cmn", "batch",
             "-agc", "none", "-dictfn", str(dictionary),
             "-fdictfn", str(model / "noisedict"), "-ctlfn", str(work / "ids"),
             "-lsnfn", str(work / "transcripts"), "-cepdir", str(work / "audio"),
             "-accumdir", str(into)], bw_log)
        # The tool names each recording that does not match its prompt, and goes on.
        ignored = bw_log.read_text(errors="replace").count(" ignored")
        return len(ids) - ignored

    # A transform of all the means first: it needs little speech and moves every Gaussian,
    # also those that the recordings hardly touch.
    stage(ADAPT_STAGES[2])
    aligned = accumulate(model / "means", work / "counts1")
    needed = min_aligned(len(prompts))
    if aligned < needed:
        raise EnrolError(f"Only {aligned} of the {len(ids)} recordings match their prompts; "
                         f"at least {needed} are needed")
    stage(ADAPT_STAGES[3])
    run([str(SPHINXTRAIN / "mllr_solve"), "-meanfn", str(model / "means"),
         "-varfn", str(model / "variances"), "-outmllrfn", str(work / "transform"),
         "-accumdir", str(work / "counts1")], log)
    run([str(SPHINXTRAIN / "mllr_transform"), "-inmeanfn", str(model / "means"),
         "-outmeanfn", str(work / "means.transformed"), "-mllrmat", str(work / "transform")],
        log)
    # Then each Gaussian towards what it has seen of the voice, in proportion to how much.
    stage(ADAPT_STAGES[4])
    accumulate(work / "means.transformed", work / "counts2")
    stage(ADAPT_STAGES[5])
    run([str(SPHINXTRAIN / "map_adapt"), "-moddeffn", str(model / "mdef.txt"),
         "-ts2cbfn", ".ptm.", "-meanfn", str(work / "means.transformed"),
         "-varfn", str(model / "variances"), "-mixwfn", str(model / "mixture_weights"),
         "-tmatfn", str(model / "transition_matrices"), "-accumdir", str(work / "counts2"),
         "-mapmeanfn", str(work / "means.adapted")], log)
    stage(ADAPT_STAGES[6])
    check_profile(work / "means.adapted")
    return aligned, work / "means.adapted"


def prepare_destination(out):
    """Before any work: the profile's folder exists (made for the user alone) and the profile's
    name is free for a file."""
    if out.is_dir():
        raise EnrolError(f"{out} is a folder; the voice profile needs the name of a file")
    try:
        out.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    except FileExistsError as e:
        raise EnrolError(f"{out.parent} is a file, so the voice profile cannot be written "
                         "inside it") from e
    except OSError as e:
        raise EnrolError(f"Cannot make the folder {out.parent} for the voice profile: "
                         f"{reason(e)}") from e


def install(means, out):
    """A voice profile is personal: the folder and the file are the user's alone. It replaces
    the old one in a single step, so the program never reads half a profile, and it is created
    private, so that it is never readable by others, not even briefly."""
    prepare_destination(out)
    try:
        write_private(out, means.read_bytes())
    except EnrolError as e:
        raise EnrolError(f"The voice profile was not installed, and any profile before it is "
                         f"kept: {e}") from e


def enrol(recordings, out, share):
    need_tools()
    prompts = read_prompts(share)
    found = {n: recordings / f"{n:02d}.wav" for n in range(1, len(prompts) + 1)
             if (recordings / f"{n:02d}.wav").is_file()}
    needed = min_aligned(len(prompts))
    if len(found) < needed:
        raise EnrolError(f"Found {len(found)} of the {len(prompts)} recordings in {recordings}; "
                         f"at least {needed} are needed (01.wav, 02.wav, ...)")
    prepare_destination(out)
    with tempfile.TemporaryDirectory(prefix="speech-enrol.") as tmp:
        aligned, means = adapt(found, prompts, share, pathlib.Path(tmp))
        install(means, out)
    return aligned, len(prompts)


# ---------------------------------------------------------------------------------------------
# Checking a recording

def edit_distance(reference, heard):
    """Substitutions, insertions and deletions between two sequences."""
    row = list(range(len(heard) + 1))
    for i, r in enumerate(reference, 1):
        diagonal, row[0] = row[0], i
        for j, h in enumerate(heard, 1):
            diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diagonal + (r != h))
    return row[-1]


def word_errors(reference, heard):
    return edit_distance(reference.split(), heard.split())


def is_another_sentence(prompt, heard):
    """Whether the stock model's transcript is too far from the prompt for a reading of it. Letters
    are compared, not words: a new voice is often heard with words split or run together ("back
    light" for "backlight") or near misses, while a different sentence shares few letters in
    order."""
    letters, heard_letters = prompt.replace(" ", ""), heard.replace(" ", "")
    return edit_distance(letters, heard_letters) > MISMATCH * len(letters)


def decode(files, profile=None):
    """The lighting model's transcripts of 16 kHz mono recordings, with the stock acoustic model
    or with a voice profile."""
    options = ["--profile", str(profile)] if profile else []
    result = recorder("decode", *options, *[str(f) for f in files])
    lines = result.stdout.splitlines()
    if result.returncode != 0 or len(lines) != len(files):
        raise EnrolError("Decoding the recordings failed: " + result.stderr.strip())
    return lines


def read_samples(path):
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            raise EnrolError(f"{path} is not mono 16-bit audio")
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def recording_problem(path, prompt, cut_start, cut_end):
    """Why the recording cannot be used, as a sentence for the speaker; None when it is fine."""
    if cut_start:
        return ("You were already speaking when the recording began: "
                "wait until the meter shows that I am listening, then read the prompt.")
    if cut_end:
        return (f"The recording reached its limit of {seconds('listening-limit'):g} seconds "
                "before you had finished: read the prompt in one go, without long pauses.")
    samples = read_samples(path)
    window = 320  # 20 ms
    loudest = 0.0
    for at in range(0, max(len(samples) - window, 0) + 1, window):
        part = samples[at:at + window]
        if part:
            loudest = max(loudest, math.sqrt(sum(s * s for s in part) / len(part)) / 32768.0)
    if loudest < QUIET_LEVEL:
        return "The recording is too quiet: speak up, or move closer to the microphone."
    if sum(1 for s in samples if abs(s) >= CLIPPED_SAMPLE) > CLIPPED_LIMIT:
        return ("The recording is too loud and distorted: speak a little more softly, "
                "or move back from the microphone.")
    heard = decode([path])[0]
    if is_another_sentence(prompt, heard):
        if not heard:
            return "No words could be made out in the recording: read the prompt clearly."
        return (f'What I heard, "{heard}", is not the prompt: '
                "read it again exactly as it is shown.")
    return None


# ---------------------------------------------------------------------------------------------
# The guided session

class Session:
    """The recordings of the session under way and where it stands, kept across runs."""

    # A saved state larger than this is not one that the session wrote.
    STATE_LIMIT = 65536

    def __init__(self, folder, total):
        self.folder = private_folder(folder)
        self.total = total
        self.position = 0  # index of the next prompt to ask for
        self.skipped = set()
        self.set_aside = None  # where a damaged saved state was moved, when it was
        self.load()

    @property
    def state(self):
        return self.folder / "session.json"

    def load(self):
        """Carries on from the saved state. A state for another number of prompts is left out; one
        that cannot be read as the session wrote it is set aside, and the session starts again
        (the recordings are kept)."""
        if not os.path.lexists(self.state):
            return
        saved = None
        with contextlib.suppress(OSError, ValueError, RecursionError, MemoryError):
            if self.state.is_file() and self.state.stat().st_size <= self.STATE_LIMIT:
                saved = json.loads(self.state.read_text(encoding="utf-8"))
        prompts = saved.get("prompts") if isinstance(saved, dict) else None
        if type(prompts) is int and prompts != self.total:
            return  # a session of another length of the prompt list: it starts afresh
        if prompts == self.total and self.valid(saved):
            self.position = saved.get("position", 0)
            self.skipped = set(saved.get("skipped", []))
            return
        stamp = time.strftime("%Y%m%d-%H%M%S")
        self.set_aside = self.folder / f"session-damaged-{stamp}.json"
        for n in itertools.count(2):
            if not os.path.lexists(self.set_aside):
                break
            self.set_aside = self.folder / f"session-damaged-{stamp}-{n}.json"
        try:
            os.rename(self.state, self.set_aside)
        except OSError as e:
            raise EnrolError(f"The saved state of the last session, {self.state}, is damaged and "
                             f"cannot be set aside: {reason(e)}") from e

    def valid(self, saved):
        """The saved position and skipped prompts are those of this list of prompts."""
        def count(value, low, high):
            return type(value) is int and low <= value <= high

        skipped = saved.get("skipped", [])
        return count(saved.get("position", 0), 0, self.total) and isinstance(skipped, list) \
            and all(count(n, 1, self.total) for n in skipped)

    def recording(self, number):
        return self.folder / f"{number:02d}.wav"

    def take(self, number):
        return self.folder / f"{number:02d}.take.wav"

    def recorded(self):
        return {n: self.recording(n) for n in range(1, self.total + 1)
                if self.recording(n).is_file()}

    def save(self):
        state = {"prompts": self.total, "position": self.position,
                 "skipped": sorted(self.skipped)}
        write_private(self.state, json.dumps(state).encode())


@contextlib.contextmanager
def single_keys():
    """Keys reach the tool one at a time, without echo, for as long as the session runs."""
    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    try:
        tty.setcbreak(fd)
        yield
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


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


LABELS = {"starting": "[dim]starting…[/]", "listening": "[green]listening…[/]",
          "recording": "[bold red]● recording[/]"}


def meter(level, state):
    """The live level meter: the loudest recent buffer from -60 dB to full scale."""
    from rich.progress_bar import ProgressBar
    from rich.table import Table

    decibels = 20 * math.log10(level) if level > 0 else -60.0
    grid = Table.grid(padding=(0, 1))
    grid.add_row(LABELS[state],
                 ProgressBar(total=60, completed=max(0.0, min(60.0, decibels + 60)), width=40),
                 f"{max(decibels, -60):4.0f} dB")
    return grid


def listen(console, take):
    """Records one prompt. Returns ("done", cut_start, cut_end), ("key", key) or
    ("failed", reason, description)."""
    from rich.live import Live

    recording = Recorder(["record", str(take)])
    level, state, outcome = 0.0, "starting", None
    try:
        with Live(meter(0.0, state), console=console, transient=True,
                  refresh_per_second=15) as live:
            while outcome is None:
                ready, _, _ = select.select([recording.proc.stdout, sys.stdin], [], [], 1.0)
                if sys.stdin in ready:
                    key = os.read(sys.stdin.fileno(), 1).decode("utf-8", "replace").lower()
                    if key in ("r", "s", "q"):
                        outcome = ("key", key)
                        break
                if recording.proc.stdout not in ready:
                    continue
                lines = recording.lines()
                if lines is None:
                    outcome = ("failed", "stopped", "the recorder ended unexpectedly")
                    break
                for words in lines:
                    if words[0] == "listening":
                        state = "listening"
                    elif words[0] == "level" and len(words) == 2:
                        level = float(words[1])
                    elif words[0] == "voice":
                        state = "recording"
                    elif words[0] == "done":
                        _, cut_start, cut_end = words[1].split()
                        outcome = ("done", cut_start == "1", cut_end == "1")
                    elif words[0] == "failed":
                        reason, _, description = words[1].partition(" ")
                        outcome = ("failed", reason, description)
                live.update(meter(level, state))
    finally:
        recording.stop()
    if outcome[0] != "done":
        take.unlink(missing_ok=True)
    return outcome


class GuidedSession:
    """The prompts in turn, one recording each, with one method for each way a prompt can end.
    Each method leaves `session.position` at the next prompt to ask for and the state saved."""

    def __init__(self, console, session, prompts):
        self.console, self.session, self.prompts = console, session, prompts
        self.total = len(prompts)
        self.needed = min_aligned(self.total)
        self.second_pass = False  # the skipped prompts come again
        self.refused = {}  # prompt number: recordings of it refused in this run

    def run(self):
        """Asks for the prompts until enough are recorded (True) or the speaker quits (False)."""
        while (number := self.next_prompt()) is not None:
            self.console.print()
            self.console.print(f"[bold cyan]prompt {number} of {self.total}[/]")
            self.console.print(f"    [bold]{self.prompts[number - 1]}[/]")
            outcome = listen(self.console, self.session.take(number))
            if outcome[0] == "key":
                if outcome[1] == "q":
                    self.quit(number)
                    return False
                {"s": self.skip, "r": self.redo}[outcome[1]](number)
            elif outcome[0] == "failed" and outcome[1] == "no-speech":
                self.heard_nothing(number)
            elif outcome[0] == "failed":
                self.failed(outcome[1], outcome[2])
            else:
                take = self.session.take(number)
                problem = recording_problem(take, self.prompts[number - 1], *outcome[1:])
                if problem:
                    self.refuse(number, problem)
                else:
                    self.accept(number)
        return True

    def next_prompt(self):
        """The number of the prompt to ask for; None once enough of them are recorded."""
        session = self.session
        while True:
            if session.position >= self.total:
                recorded = session.recorded()
                if len(recorded) >= self.needed:
                    return None
                self.console.print(f"{len(recorded)} of the {self.total} prompts are recorded; at "
                                   f"least {self.needed} are needed, so the skipped ones come "
                                   "again.")
                session.position = min(set(range(1, self.total + 1)) - set(recorded)) - 1
                self.second_pass = True
            number = session.position + 1
            if not (self.second_pass and session.recording(number).is_file()):
                return number
            session.position += 1

    def quit(self, number):
        self.session.save()
        self.console.print(f"Stopped at prompt {number} of {self.total}, with "
                           f"{len(self.session.recorded())} recorded. Run speech-enrol again to "
                           "carry on from here.")

    def skip(self, number):
        self.session.skipped.add(number)
        self.session.position += 1
        self.session.save()
        self.console.print(f"Skipped prompt {number}.")

    def redo(self, number):
        self.session.position = max(self.session.position - 1, 0)
        self.session.save()
        self.console.print(f"Once more: prompt {self.session.position + 1}.")

    def heard_nothing(self, number):
        self.console.print(f"[yellow]I heard nothing within {seconds('wait'):g} seconds.[/] "
                           "Read the prompt when you are ready, or press s to skip it.")

    def failed(self, reason, description):
        """The recorder could not go on: the session ends, kept for the next start. Its own
        sentence is the one to give, even when the state cannot be saved either (a full disk)."""
        with contextlib.suppress(EnrolError):
            self.session.save()
        raise EnrolError(failure_sentence(reason, description))

    def refuse(self, number, problem):
        self.session.take(number).unlink(missing_ok=True)
        self.refused[number] = self.refused.get(number, 0) + 1
        hint = " (or press s to skip it)" if self.refused[number] >= 2 else ""
        self.console.print(f"[yellow]{problem}[/] Please read prompt {number} again{hint}.")

    def accept(self, number):
        session = self.session
        os.replace(session.take(number), session.recording(number))
        session.skipped.discard(number)
        session.position += 1
        session.save()
        self.console.print(f"[green]✓[/] prompt {number} recorded.")


def guided_session(share, out, keep, count):
    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        raise EnrolError("The guided session needs an interactive terminal; to enrol from "
                         "recordings made elsewhere, use --recordings DIR")
    try:
        from rich.console import Console
    except ImportError as e:
        raise EnrolError("The guided session needs python3-rich: apt-get install python3-rich") \
            from e
    need_tools()
    prompts = read_prompts(share)[:count] if count else read_prompts(share)
    total = len(prompts)
    probe_microphone()
    console = Console(highlight=False)
    data = private_folder(profile_path().parent)
    if out.is_dir():
        raise EnrolError(f"{out} is a folder; the voice profile needs the name of a file")
    session = Session(data / "enrolment", total)
    recorded = session.recorded()

    console.print("[bold]Voice enrolment[/]: read each prompt aloud once the meter shows that I "
                  "am listening. Recording starts when you speak and stops when you pause.")
    console.print("Keys: [bold]r[/] redo the last prompt, [bold]s[/] skip this one, "
                  "[bold]q[/] quit (the next start carries on where you stopped).")
    if session.set_aside:
        console.print(f"[yellow]The saved state of the last session was damaged; it is set aside "
                      f"as {session.set_aside}, and the session starts again from the first "
                      "prompt; its recordings are kept.[/]")
    elif session.position >= total:
        console.print(f"Carrying on: {len(recorded)} of the {total} prompts are recorded.")
    elif session.position or recorded:
        console.print(f"Carrying on from prompt {session.position + 1} of {total}: "
                      f"{len(recorded)} recorded so far.")
    with single_keys():
        started = time.monotonic()
        if not GuidedSession(console, session, prompts).run():
            return 0
        console.print(f"\nAll prompts done in {time.monotonic() - started:.0f} s.")

    recorded = session.recorded()
    return adapt_and_install(console, session, recorded, prompts, share, out, keep, data)


def adapt_and_install(console, session, recorded, prompts, share, out, keep, data):
    from rich.progress import BarColumn, Progress, SpinnerColumn, TextColumn

    console.print(f"Adapting the recogniser to your voice from {len(recorded)} recordings:")
    stages = ADAPT_STAGES + ("Comparing the stock model and your profile on your recordings",)
    with tempfile.TemporaryDirectory(prefix="speech-enrol.") as tmp:
        work = pathlib.Path(tmp)
        with Progress(SpinnerColumn(), TextColumn("{task.description}"), BarColumn(),
                      TextColumn("{task.completed}/{task.total}"), console=console,
                      transient=True) as progress:
            task = progress.add_task(stages[0], total=len(stages))
            clock = {"name": None, "at": time.monotonic()}

            def stage(name):
                if clock["name"]:
                    progress.console.print(f"[green]✓[/] {clock['name']} "
                                           f"({time.monotonic() - clock['at']:.1f} s)")
                    progress.advance(task)
                clock["name"], clock["at"] = name, time.monotonic()
                progress.update(task, description=name)

            aligned, means = adapt(recorded, prompts, share, work, stage)
            stage(stages[-1])
            numbers = sorted(recorded)
            files = [recorded[n] for n in numbers]
            words = sum(len(prompts[n - 1].split()) for n in numbers)
            stock = sum(word_errors(prompts[n - 1], heard)
                        for n, heard in zip(numbers, decode(files)))
            adapted = sum(word_errors(prompts[n - 1], heard)
                          for n, heard in zip(numbers, decode(files, means)))
            stage(None)
        stock_rate, adapted_rate = stock / words, adapted / words
        console.print(f"{aligned} of the {len(recorded)} recordings matched their prompts.")
        if adapted > stock:
            raise EnrolError(f"The adapted model recognises your recordings worse than the stock "
                             f"one ({adapted_rate:.1%} of the words wrong against "
                             f"{stock_rate:.1%}); the voice profile was not installed")
        better = (f"{(stock - adapted) / stock:.0%} fewer errors" if stock
                  else "both without errors")
        console.print(f"On your own recordings the stock model got {stock_rate:.1%} of the words "
                      f"wrong, and your voice profile {adapted_rate:.1%}: {better}.")
        install(means, out)
    console.print(f"[green]✓[/] Voice profile installed at {out}; speech-transcriber uses it "
                  "from its next start.")
    if keep:
        kept = data / time.strftime("recordings-%Y%m%d-%H%M%S")
        (session.folder / "session.json").unlink(missing_ok=True)
        os.rename(session.folder, kept)
        console.print(f"Your recordings are kept in {kept}.")
    else:
        shutil.rmtree(session.folder)
        console.print("Your recordings have been deleted.")
    return 0


# Plain stand-ins for the characters of the display that a terminal's encoding may lack (a Latin-1
# terminal has none of these); any other character it lacks is shown as "?".
PLAIN = {"…": "...", "✓": "*", "●": "*", "━": "-", "─": "-", "│": "|", "•": "*"}


def plain_stand_in(error):
    """The encoding error handler of the tool's output: a character that the terminal's encoding
    lacks becomes its plain stand-in, and a byte that was read as no text (a file name's, say) is
    written as it was read."""
    if not isinstance(error, UnicodeEncodeError):
        raise error
    char = error.object[error.start]
    if "\udc80" <= char <= "\udcff":
        return bytes([ord(char) - 0xDC00]), error.start + 1
    return PLAIN.get(char, "?"), error.start + 1


def write_in_the_terminals_encoding(*streams):
    """Every text the tool shows goes out in the encoding of the user's locale, as the terminal
    shows it, with plain stand-ins for what it cannot hold, never an encoding error."""
    codecs.register_error("speech-enrol-plain", plain_stand_in)
    for stream in streams or (sys.stdout, sys.stderr):
        with contextlib.suppress(AttributeError, ValueError):
            stream.reconfigure(errors="speech-enrol-plain")


def main():
    write_in_the_terminals_encoding()
    parser = argparse.ArgumentParser(
        description="Adapts the recogniser to a speaker's voice. With no arguments, a guided "
                    "session in the terminal records the prompts from the microphone.")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--prompts", action="store_true", help="print the numbered prompts")
    group.add_argument("--recordings", type=pathlib.Path,
                       help="folder with one recording per prompt: 01.wav, 02.wav, ...")
    parser.add_argument("--keep-recordings", action="store_true",
                        help="keep the guided session's recordings once the profile is made")
    parser.add_argument("--out", type=pathlib.Path, help="where to write the voice profile "
                        "(default: where speech-transcriber looks for it)")
    parser.add_argument("--share", type=pathlib.Path, default=SHARE, help=argparse.SUPPRESS)
    # Only the first N prompts, for tests of the session.
    parser.add_argument("--prompt-count", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    try:
        if args.prompts:
            for number, prompt in enumerate(read_prompts(args.share), 1):
                print(f"{number:02d} {prompt}")
            return 0
        out = args.out or profile_path()
        if args.recordings is None:
            return guided_session(args.share, out, args.keep_recordings, args.prompt_count)
        used, total = enrol(args.recordings, out, args.share)
        print(f"Enrolled from {used} of the {total} prompts; voice profile written to {out}")
        return 0
    except KeyboardInterrupt:
        print("\nspeech-enrol: stopped; run it again to carry on where you stopped.",
              file=sys.stderr)
        return 1
    except EnrolError as e:
        print(f"speech-enrol: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        # A file operation that the steps above do not name themselves (a full disk or a folder
        # taken away while the tool works): the system's word for it and the file.
        where = f" ({e.filename})" if e.filename else ""
        print(f"speech-enrol: {reason(e)}{where}; any voice profile from before is kept.",
              file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
