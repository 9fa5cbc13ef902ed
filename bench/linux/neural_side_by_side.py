#!/usr/bin/env python3
"""speech-transcriber's neural engine beside a Whisper peer from PyPI, on the same recordings.

The peer is faster-whisper (CTranslate2) with the same model, openai/whisper-base at the revision
the set-up pins, converted here to CTranslate2's int8 weights without torch
(convert_whisper_ct2.py), decoding greedily (beam 1) on cpu_threads=2 with the lighting prompt
that our final pass gives the model. Ours runs end to end: one speech-transcriber process per
recording, hearing it through a pipe microphone of a private sound server, as
transcriber_side_by_side.py runs it.

The recordings are lines of the word error rate tool's test list (tests/linux/wer/
instructions.txt, every --every'th) spoken by piper's natural voices, as the tool speaks them
(tests/linux/voices/speak_piper.py, with the set-up's Python and voices, into the build tree's
cache of spoken lines). Each is heard after 0.5 s of quiet; ours then hears quiet until it ends the
audio itself, the peer gets 0.5 s of quiet after the speech and the whole clip at once.

The peer's packages are the benchmark's alone: make a virtual environment for them once, never
the set-up's,

    python3 -m venv build/neural-peer-venv
    build/neural-peer-venv/bin/pip install -r bench/linux/neural_peer_requirements.txt

and run the benchmark with its Python after a build (default: build/), on two cores:

    taskset -c 0,1 build/neural-peer-venv/bin/python bench/linux/neural_side_by_side.py \\
        [--build-dir build] [--every 4] [--voices cori,john,ljspeech]

It prints, side by side: the word error rate (sphinx_wer's scoring, through build's wer_score)
per voice and in all, with the sentences heard exactly; CPU seconds per second of audio (ours: the
whole process from "ready" to its final result over the audio it heard meanwhile; the peer:
transcribe() over the clip's length); peak resident memory (ru_maxrss: of each of our processes,
and of the peer's one process, which holds its model through all the clips); and end of speech to
final (ours: from the end of the last voice to the "final" line, 1.25 s of quiet ending the audio;
the peer: the time transcribe() takes over the whole clip, which it gets only once the speech is
over).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

VOICES = {"cori": "en_GB-cori-high", "john": "en_US-john-medium",
          "ljspeech": "en_US-ljspeech-medium"}
# The prompt of our final pass (src/platform/linux/recognition/whisper/whisper_passes.cpp).
PROMPT = ("Channel 3 at full. Channels 10 through 20 at 40%. Go to cue 7. Record cue 12. Group 5 "
          "at half. Fade to black over 5 seconds. Sub 13, palette 2, fixtures, movers, backlight, "
          "sidelight, front wash, downstage centre, follow spot, house lights.")
LEAD_SECONDS = 0.5
PEER_TAIL_SECONDS = 0.5


def peer_worker(model_dir: str) -> None:
    """The peer's own process: wav paths on standard input, one JSON line each on standard
    output, and its peak memory at the end."""
    import resource

    import numpy as np
    from faster_whisper import WhisperModel

    model = WhisperModel(model_dir, device="cpu", compute_type="int8", cpu_threads=2,
                         num_workers=1)

    def transcribe(samples):
        segments, _ = model.transcribe(samples, language="en", beam_size=1, best_of=1,
                                       temperature=0.0, condition_on_previous_text=False,
                                       without_timestamps=True, initial_prompt=PROMPT,
                                       vad_filter=False)
        return "".join(segment.text for segment in segments)

    transcribe(np.zeros(32000, np.float32))  # the first call sets up what later ones reuse
    for line in sys.stdin:
        with wave.open(line.strip()) as w:
            samples = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32)
        samples /= 32768.0
        wall, cpu = time.monotonic(), time.process_time()
        text = transcribe(samples)
        print(json.dumps({"text": text.strip(), "seconds": len(samples) / 16000.0,
                          "wall": time.monotonic() - wall, "cpu": time.process_time() - cpu}),
              flush=True)
    print(json.dumps({"peak_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}),
          flush=True)


def spoken_files(args, voice: str, texts: list[str]) -> list[str]:
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as listing:
        listing.write("".join(t + "\n" for t in texts))
    try:
        result = subprocess.run(
            [args.setup_python, "-B", os.path.join(ROOT, "tests", "linux", "voices",
                                                   "speak_piper.py"),
             "--voices", args.voices_dir, "--pins",
             os.path.join(ROOT, "tests", "linux", "voices", "piper-voices.files"),
             "--voice", VOICES[voice], "--cache",
             os.path.join(args.build_dir, "tests", "piper-speech"), "--texts", listing.name],
            stdout=subprocess.PIPE, text=True)
    finally:
        os.unlink(listing.name)
    if result.returncode != 0:
        sys.exit(f"the voice {voice} could not speak the lines (see above)")
    return result.stdout.splitlines()


def peer_model(args) -> str:
    """The peer's model folder, fetched and converted once into the build tree."""
    out = os.path.join(args.build_dir, "bench", "whisper-base-ct2-int8")
    if os.path.isfile(os.path.join(out, "model.bin")):
        return out
    snapshot = os.path.join(args.build_dir, "bench", "whisper-base")
    subprocess.run([sys.executable, "-B", os.path.join(ROOT, "models", "neural", "fetch_model.py"),
                    "--files", os.path.join(HERE, "whisper-base-peer.files"), "--out", snapshot],
                   check=True)
    staging = out + ".part"
    subprocess.run([sys.executable, "-B", os.path.join(HERE, "convert_whisper_ct2.py"), snapshot,
                    staging, "int8"], check=True)
    os.replace(staging, out)
    return out


def read_samples(path: str) -> bytes:
    with wave.open(path) as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (16000, 1, 2):
            sys.exit(f"{path} is not 16 kHz mono 16-bit")
        return w.readframes(w.getnframes())


def run_ours(program: str, server, feeder, mic, speech: bytes):
    """One recording through one speech-transcriber process: its transcript, its CPU seconds
    from "ready" to its exit, the seconds of audio it heard meanwhile (to its final result), its
    peak memory (kB) and end of speech to final (s)."""
    from transcriber_support import last_voice_seconds

    proc = subprocess.Popen([program], env=server.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ticks = os.sysconf("SC_CLK_TCK")
    ready_at = final_at = voice_end = None
    cpu_at_ready = 0.0
    transcript = ""
    for line in proc.stdout:
        now = time.monotonic()
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if message.get("type") == "ready" and ready_at is None:
            ready_at = now
            with open(f"/proc/{proc.pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            cpu_at_ready = (int(fields[11]) + int(fields[12])) / ticks
            feeder.queue(speech)
            voice_end = now + last_voice_seconds(speech, mic)
        elif message.get("type") == "final":
            final_at = now
            transcript = message.get("transcript", "")
    _, status, usage = os.wait4(proc.pid, 0)
    proc.stdout.close()
    proc.stdin.close()
    if ready_at is None or final_at is None:
        sys.exit(f"speech-transcriber gave no final result (exit status {status})")
    cpu = usage.ru_utime + usage.ru_stime - cpu_at_ready
    return transcript, cpu, final_at - ready_at, usage.ru_maxrss, final_at - voice_end


def scored(build_dir: str, pairs: list[tuple[str, str]]) -> list[tuple[int, int]]:
    scorer = os.path.join(build_dir, "tests", "linux", "wer_score")
    lines = "".join(f"{ref}\t{' '.join(hyp.split())}\n" for ref, hyp in pairs)
    out = subprocess.run([scorer], input=lines, stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    return [tuple(int(x) for x in line.split()) for line in out.splitlines()]


def percent(part: float, whole: float) -> str:
    return f"{100.0 * part / whole:.1f}%" if whole else "-"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--every", type=int, default=4)
    parser.add_argument("--voices", default="cori,john,ljspeech")
    parser.add_argument("--setup-python", default=os.path.join(ROOT, ".deps", "venv", "bin",
                                                               "python"))
    parser.add_argument("--voices-dir", default=os.path.join(ROOT, ".deps", "models",
                                                             "piper-voices"))
    parser.add_argument("--peer", metavar="MODEL_DIR", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peer:
        peer_worker(args.peer)
        return
    from pulse_fixture import PipeSource, PulseServer, silence

    program = os.path.join(args.build_dir, "bin", "speech-transcriber")
    with open(os.path.join(ROOT, "tests", "linux", "wer", "instructions.txt")) as listing:
        lines = [l.strip() for l in listing if l.strip() and not l.startswith("#")]
    texts = lines[::args.every]
    voices = args.voices.split(",")
    recordings = [(voice, text, path) for voice in voices
                  for text, path in zip(texts, spoken_files(args, voice, texts))]
    model = peer_model(args)

    # Ours, one process per recording.
    mic = PipeSource("mic", channels=1, rate=16000)
    ours = []
    with PulseServer([mic], default_source="mic") as server:
        feeder = server.start_feeder("mic")
        for voice, text, path in recordings:
            ours.append(run_ours(program, server, feeder, mic,
                                 silence(mic, LEAD_SECONDS) + read_samples(path)))

    # The peer, one process for all, each clip as ours heard it and a little quiet after it.
    with tempfile.TemporaryDirectory(prefix="tavrel-peer-") as folder:
        clips = []
        for i, (_, _, path) in enumerate(recordings):
            clip = os.path.join(folder, f"{i}.wav")
            with wave.open(clip, "wb") as out:
                out.setnchannels(1)
                out.setsampwidth(2)
                out.setframerate(16000)
                out.writeframes(silence(mic, LEAD_SECONDS) + read_samples(path) +
                                silence(mic, PEER_TAIL_SECONDS))
            clips.append(clip)
        peer = subprocess.Popen([sys.executable, "-B", os.path.abspath(__file__), "--peer", model],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        output, _ = peer.communicate("".join(c + "\n" for c in clips))
        if peer.returncode != 0:
            sys.exit("the peer failed (see above)")
    answers = [json.loads(line) for line in output.splitlines()]
    theirs, peer_kb = answers[:-1], answers[-1]["peak_kb"]

    our_scores = scored(args.build_dir, [(t, o[0]) for (_, t, _), o in zip(recordings, ours)])
    their_scores = scored(args.build_dir, [(t, p["text"]) for (_, t, _), p in
                                           zip(recordings, theirs)])

    def tally(scores, voice=None):
        chosen = [s for (v, _, _), s in zip(recordings, scores) if voice in (None, v)]
        errors, words = sum(e for e, _ in chosen), sum(w for _, w in chosen)
        exact = sum(1 for e, _ in chosen if e == 0)
        return f"{percent(errors, words)} ({exact}/{len(chosen)} exact)"

    def quantiles(values, scale=1.0, digits=3):
        values = sorted(v * scale for v in values)
        p95 = values[min(len(values) - 1, round(0.95 * (len(values) - 1)))]
        return f"{statistics.median(values):.{digits}f} / {p95:.{digits}f}"

    print(f"{len(recordings)} recordings: {len(texts)} lines of the test list x "
          f"{', '.join(voices)}; CPUs {sorted(os.sched_getaffinity(0))}\n")
    width = 30
    print(f"{'':38}{'speech-transcriber':>{width}}{'faster-whisper base int8':>{width}}")
    for voice in voices:
        print(f"{'word error rate, ' + voice:38}{tally(our_scores, voice):>{width}}"
              f"{tally(their_scores, voice):>{width}}")
    print(f"{'word error rate, all':38}{tally(our_scores):>{width}}{tally(their_scores):>{width}}")
    print(f"{'CPU s per audio s, median / p95':38}"
          f"{quantiles([o[1] / o[2] for o in ours]):>{width}}"
          f"{quantiles([p['cpu'] / p['seconds'] for p in theirs]):>{width}}")
    print(f"{'CPU s per audio s, all audio':38}"
          f"{sum(o[1] for o in ours) / sum(o[2] for o in ours):>{width}.3f}"
          f"{sum(p['cpu'] for p in theirs) / sum(p['seconds'] for p in theirs):>{width}.3f}")
    ours_mb = sorted(o[3] / 1024 for o in ours)
    print(f"{'peak memory MB, median / max':38}"
          f"{f'{statistics.median(ours_mb):.0f} / {ours_mb[-1]:.0f}':>{width}}"
          f"{f'{peer_kb / 1024:.0f} (one process)':>{width}}")
    print(f"{'end of speech to final s, median / p95':38}{quantiles([o[4] for o in ours]):>{width}}"
          f"{quantiles([p['wall'] for p in theirs]):>{width}}")
    print("\nwrong sentences (ours | peer)")
    for (voice, text, _), o, p, so, sp in zip(recordings, ours, theirs, our_scores, their_scores):
        if so[0] or sp[0]:
            print(f"  {voice:9} {text}\n  {'':9}   ours: {o[0]}\n  {'':9}   peer: {p['text']}")


if __name__ == "__main__":
    main()
