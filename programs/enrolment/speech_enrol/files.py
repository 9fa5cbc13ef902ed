"""The tool's files: where it lives and finds its data, its errors, the user's private folders and
files, the prompts and the dictionary, and the voice profile's place."""
import contextlib
import os
import pathlib

# The program's folder: the tool runs as the one file that the build joins from this package,
# bin/speech-enrol, beside the recorder and above the shared data.
HERE = pathlib.Path(__file__).resolve().parent
SHARE = HERE.parent / "share" / "tavrel-speech"


class EnrolError(Exception):
    pass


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


def dictionary_words(path):
    try:
        with open(path, encoding="utf-8") as f:
            return {line.split()[0].split("(")[0] for line in f if line.strip()}
    except OSError as e:
        raise EnrolError(f"Cannot read the dictionary {path}: {e.strerror}") from e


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
