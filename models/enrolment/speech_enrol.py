#!/usr/bin/env python3
"""Enrols a speaker: adapts the acoustic model to their voice from recordings of the prompts.

The speaker reads each line of the prompt list (print it with --prompts) into a recording of its
own, named after the line's number: 01.wav, 02.wav, ... (any rate or channel count; sox converts).
This tool aligns the recordings with the prompts, moves the model's Gaussian means towards the
voice (a linear transform over all of them first, then each one by how much of the voice it has
seen), and installs the result as the voice profile that speech-transcriber loads on its next
start. The profile holds only adapted means; the recordings are not kept.

  speech-enrol --prompts
  speech-enrol --recordings DIR [--out FILE]

Needs sox, pocketsphinx and sphinxtrain (Debian: apt-get install sox pocketsphinx sphinxtrain).
Exits with status 0 on success and 1 with a readable message otherwise.
"""
import argparse
import math
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
SHARE = HERE.parent / "share" / "tavrel-speech"
ACOUSTIC_MODEL = pathlib.Path("/usr/share/pocketsphinx/model/en-us/en-us")
SPHINXTRAIN = pathlib.Path("/usr/lib/sphinxtrain")
PROFILE_NAME = pathlib.Path("tavrel-speech") / "voice.means"

# Shape of the acoustic model's Gaussians: a codebook per base phone, three streams of 13.
CODEBOOKS, STREAMS, DENSITIES, STREAM_SIZE = 42, 3, 128, 13
# Fewer recordings that match their prompt than this give too little of the voice to adapt to.
MIN_ALIGNED = 20


class EnrolError(Exception):
    pass


def profile_path():
    """Where speech-transcriber looks for the voice profile (the same rule as the program)."""
    data = os.environ.get("XDG_DATA_HOME", "")
    if os.path.isabs(data):
        return pathlib.Path(data) / PROFILE_NAME
    home = os.environ.get("HOME", "")
    if os.path.isabs(home):
        return pathlib.Path(home) / ".local" / "share" / PROFILE_NAME
    raise EnrolError("Neither XDG_DATA_HOME nor HOME gives a folder for the voice profile")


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
        raise EnrolError("Enrolment needs sox, pocketsphinx and sphinxtrain: "
                         "apt-get install sox pocketsphinx sphinxtrain")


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
    densities, senones = struct.unpack_from("<ii", data, at)
    at += 8
    if densities != DENSITIES or len(data) - at != STREAMS * DENSITIES * senones:
        raise EnrolError(f"Unexpected layout of {sendump}")
    table = [1.0001 ** -(v << 10) for v in range(256)]
    values = []
    for senone in range(senones):
        for stream in range(STREAMS):
            base = at + stream * DENSITIES * senones + senone
            values.extend(table[data[base + d * senones]] for d in range(DENSITIES))
    with open(out, "wb") as f:
        f.write(b"s3\nversion 1.0\nendhdr\n")
        f.write(struct.pack("<IIIII", 0x11223344, senones, STREAMS, DENSITIES, len(values)))
        f.write(struct.pack(f"<{len(values)}f", *values))


def check_means(path):
    """The adapted means have the model's shape and only finite values (the program checks the
    same before it loads a profile)."""
    data = path.read_bytes()
    end = data.find(b"endhdr\n")
    if not data.startswith(b"s3\n") or end < 0:
        raise EnrolError("The adapted means are not in the model's format")
    at = end + len(b"endhdr\n")
    header = struct.unpack_from("<IIII", data, at)
    sizes = struct.unpack_from(f"<{STREAMS}I", data, at + 16)
    (count,) = struct.unpack_from("<I", data, at + 16 + 4 * STREAMS)
    total = CODEBOOKS * DENSITIES * STREAMS * STREAM_SIZE
    if header != (0x11223344, CODEBOOKS, STREAMS, DENSITIES) or sizes != (STREAM_SIZE,) * STREAMS \
            or count != total:
        raise EnrolError("The adapted means do not have the model's shape")
    values = struct.unpack_from(f"<{total}f", data, at + 20 + 4 * STREAMS)
    if not all(math.isfinite(v) for v in values):
        raise EnrolError("The adapted means hold values that are not finite")


def enrol(recordings, out, share):
    need_tools()
    prompts = read_prompts(share)
    dictionary = share / "lighting.dict"
    known = dictionary_words(dictionary)
    unknown = sorted({w for p in prompts for w in p.split() if w not in known})
    if unknown:
        raise EnrolError("Prompt words without a pronunciation: " + " ".join(unknown))
    with tempfile.TemporaryDirectory(prefix="speech-enrol.") as tmp:
        work = pathlib.Path(tmp)
        log = work / "log.txt"
        (work / "audio").mkdir()
        ids, transcripts = [], []
        for number, prompt in enumerate(prompts, 1):
            recording = recordings / f"{number:02d}.wav"
            if not recording.is_file():
                continue
            run(["sox", "-q", "-D", str(recording), "-t", "raw", "-r", "16000", "-c", "1",
                 "-b", "16", "-e", "signed-integer", str(work / "audio" / f"{number:02d}.raw")],
                log)
            ids.append(f"{number:02d}")
            transcripts.append(f"<s> {prompt} </s> ({number:02d})")
        if len(ids) < MIN_ALIGNED:
            raise EnrolError(f"Found {len(ids)} of the {len(prompts)} recordings in {recordings}; "
                             f"at least {MIN_ALIGNED} are needed (01.wav, 02.wav, ...)")
        (work / "ids").write_text("\n".join(ids) + "\n")
        (work / "transcripts").write_text("\n".join(transcripts) + "\n")

        # Features exactly as the decoder computes them.
        run(["sphinx_fe", "-argfile", str(ACOUSTIC_MODEL / "feat.params"), "-samprate", "16000",
             "-nfft", "512", "-dither", "yes", "-seed", "1", "-c", str(work / "ids"),
             "-di", str(work / "audio"), "-do", str(work / "audio"), "-ei", "raw", "-eo", "mfc",
             "-raw", "yes", "-input_endian", "little"], log)
        model = work / "model"
        shutil.copytree(ACOUSTIC_MODEL, model)
        run(["pocketsphinx_mdef_convert", "-text", str(ACOUSTIC_MODEL / "mdef"),
             str(model / "mdef.txt")], log)
        write_mixture_weights(ACOUSTIC_MODEL / "sendump", model / "mixture_weights")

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
        aligned = accumulate(model / "means", work / "counts1")
        if aligned < MIN_ALIGNED:
            raise EnrolError(f"Only {aligned} of the {len(ids)} recordings match their prompts; "
                             f"at least {MIN_ALIGNED} are needed")
        run([str(SPHINXTRAIN / "mllr_solve"), "-meanfn", str(model / "means"),
             "-varfn", str(model / "variances"), "-outmllrfn", str(work / "transform"),
             "-accumdir", str(work / "counts1")], log)
        run([str(SPHINXTRAIN / "mllr_transform"), "-inmeanfn", str(model / "means"),
             "-outmeanfn", str(work / "means.transformed"), "-mllrmat", str(work / "transform")],
            log)
        # Then each Gaussian towards what it has seen of the voice, in proportion to how much.
        accumulate(work / "means.transformed", work / "counts2")
        run([str(SPHINXTRAIN / "map_adapt"), "-moddeffn", str(model / "mdef.txt"),
             "-ts2cbfn", ".ptm.", "-meanfn", str(work / "means.transformed"),
             "-varfn", str(model / "variances"), "-mixwfn", str(model / "mixture_weights"),
             "-tmatfn", str(model / "transition_matrices"), "-accumdir", str(work / "counts2"),
             "-mapmeanfn", str(work / "means.adapted")], log)
        check_means(work / "means.adapted")

        # A voice profile is personal: the folder and the file are the user's alone. It replaces
        # the old one in a single step, so the program never reads half a profile.
        out.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
        partial = out.with_name(out.name + ".partial")
        partial.unlink(missing_ok=True)  # left by an enrolment that was cut off
        # Created private, so that the profile is never readable by others, not even briefly.
        fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write((work / "means.adapted").read_bytes())
        os.replace(partial, out)
    return aligned, len(prompts)


def main():
    parser = argparse.ArgumentParser(description="Adapts the recogniser to a speaker's voice.")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--prompts", action="store_true", help="print the numbered prompts")
    group.add_argument("--recordings", type=pathlib.Path,
                       help="folder with one recording per prompt: 01.wav, 02.wav, ...")
    parser.add_argument("--out", type=pathlib.Path, help="where to write the voice profile "
                        "(default: where speech-transcriber looks for it)")
    parser.add_argument("--share", type=pathlib.Path, default=SHARE, help=argparse.SUPPRESS)
    args = parser.parse_args()
    try:
        if args.prompts:
            for number, prompt in enumerate(read_prompts(args.share), 1):
                print(f"{number:02d} {prompt}")
            return 0
        out = args.out or profile_path()
        used, total = enrol(args.recordings, out, args.share)
        print(f"Enrolled from {used} of the {total} prompts; voice profile written to {out}")
        return 0
    except EnrolError as e:
        print(f"speech-enrol: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
