"""Adapting the acoustic model to the recordings with the training tools, and enrolling from a
folder of recordings made elsewhere."""
import pathlib
import shutil
import struct
import subprocess
import tempfile

from .files import EnrolError, dictionary_words, install, prepare_destination, read_prompts
from .recorder import acoustic_model, check_profile

SPHINXTRAIN = pathlib.Path("/usr/lib/sphinxtrain")

# Fewer recordings that match their prompt than this give too little of the voice to adapt to
# (half the prompts, for a shorter list of them).
MIN_ALIGNED = 20


def min_aligned(total):
    return min(MIN_ALIGNED, (total + 1) // 2)


def run(command, log):
    """Runs a tool with its arguments as a list (no shell); its output goes to the work log."""
    with open(log, "ab") as out:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    if result.returncode != 0:
        # The work folder goes away with the failure: its last word comes along.
        lines = [l for l in pathlib.Path(log).read_text(errors="replace").splitlines() if l.strip()]
        last = next((l for l in reversed(lines) if "ERROR" in l), lines[-1] if lines else "")
        raise EnrolError(f"{pathlib.Path(command[0]).name} failed: {last.strip()}")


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
