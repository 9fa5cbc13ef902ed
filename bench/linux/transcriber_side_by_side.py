#!/usr/bin/env python3
"""speech-transcriber beside pocketsphinx_continuous, in one run, on one private sound server.

Run by hand after a build (default: build/bin):

    python3 bench/linux/transcriber_side_by_side.py [--build-dir build] [--runs 10]

It measures
  1. process start to "ready" against `pocketsphinx_continuous -inmic yes` to its "Ready" line,
     both recording from the same pipe microphone of the server (ours with its lighting model; the
     other with the same model and with its own default model);
  2. CPU seconds per second of audio and peak resident memory, against
     `pocketsphinx_continuous -infile` on the same recordings with the same model;
  3. end of speech to "final".
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from pulse_fixture import PipeSource, PulseServer, silence  # noqa: E402
from transcriber_support import last_voice_seconds  # noqa: E402

ACOUSTIC_MODEL = "/usr/share/pocketsphinx/model/en-us/en-us"
INSTRUCTIONS = [
    "channel seven at full",
    "go to cue twelve",
    "fade channels one through six to fifty percent",
    "record cue forty five",
    "blackout",
]


def wait_rusage(proc: subprocess.Popen):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage


def time_to_line(command, env, marker: bytes, merge_stderr: bool) -> float:
    started = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT if merge_stderr else subprocess.DEVNULL)
    elapsed = float("nan")
    for line in proc.stdout:
        if marker in line:
            elapsed = time.monotonic() - started
            break
    proc.kill()
    proc.wait()
    proc.stdout.close()
    return elapsed


def summary(values, unit="ms", scale=1000.0) -> str:
    values = [v * scale for v in values]
    return (f"median {statistics.median(values):8.2f} {unit}   min {min(values):8.2f}   "
            f"max {max(values):8.2f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    program = os.path.join(args.build_dir, "bin", "speech-transcriber")
    share = os.path.join(args.build_dir, "share", "tavrel-speech")
    lighting = ["-hmm", ACOUSTIC_MODEL, "-lm", os.path.join(share, "lighting.lm.bin"),
                "-dict", os.path.join(share, "lighting.dict")]

    mic = PipeSource("mic", channels=1, rate=16000)
    with PulseServer([mic], default_source="mic") as server, \
            tempfile.TemporaryDirectory(prefix="tavrel-bench-") as folder:
        feeder = server.start_feeder("mic")

        # 1. Start to ready --------------------------------------------------------------------
        ours, theirs_lighting, theirs_default = [], [], []
        for _ in range(args.runs):
            ours.append(time_to_line([program], server.env, b'"ready"', False))
            theirs_lighting.append(time_to_line(
                ["pocketsphinx_continuous", "-inmic", "yes", *lighting], server.env, b"Ready",
                True))
            theirs_default.append(time_to_line(
                ["pocketsphinx_continuous", "-inmic", "yes"], server.env, b"Ready", True))
        print(f"1. process start to ready, {args.runs} runs each")
        print(f"   speech-transcriber                          {summary(ours)}")
        print(f"   pocketsphinx_continuous -inmic, our model   {summary(theirs_lighting)}")
        print(f"   pocketsphinx_continuous -inmic, its model   {summary(theirs_default)}")
        print(f"   ratio of medians: {statistics.median(theirs_lighting) / statistics.median(ours):.1f}x"
              f" (our model), {statistics.median(theirs_default) / statistics.median(ours):.1f}x"
              " (its model)\n")

        # 2 and 3. Recognising the same recordings ---------------------------------------------
        rows = []
        for text in INSTRUCTIONS:
            speech = silence(mic, 0.5) + server.speech_audio("mic", text)
            wav = os.path.join(folder, "utterance.wav")
            with wave.open(wav, "wb") as out:
                out.setnchannels(1)
                out.setsampwidth(2)
                out.setframerate(mic.rate)
                out.writeframes(speech + silence(mic, 0.5))
            audio_seconds = len(speech) / mic.frame_bytes / mic.rate + 0.5

            proc = subprocess.Popen([program], env=server.env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            ready_at = final_at = voice_end = None
            transcript = ""
            for line in proc.stdout:
                now = time.monotonic()
                if b'"ready"' in line:
                    ready_at = now
                    feeder.queue(speech)
                    voice_end = now + last_voice_seconds(speech, mic)
                elif b'"final"' in line:
                    final_at = now
                    transcript = line.decode().strip()
            usage = wait_rusage(proc)
            proc.stdout.close()
            proc.stdin.close()
            captured = (final_at or time.monotonic()) - ready_at
            ours_cpu = (usage.ru_utime + usage.ru_stime) / captured

            their = subprocess.Popen(["pocketsphinx_continuous", "-infile", wav, *lighting],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            their_text = their.stdout.read().decode().strip()
            their_usage = wait_rusage(their)
            their.stdout.close()
            their_cpu = (their_usage.ru_utime + their_usage.ru_stime) / audio_seconds
            rows.append((text, ours_cpu, usage.ru_maxrss, their_cpu, their_usage.ru_maxrss,
                         (final_at - voice_end) if final_at else float("nan"), transcript,
                         their_text))

        print("2. CPU seconds per second of audio, peak resident memory (same recordings, same model)")
        print(f"   {'instruction':48} {'ours cpu/s':>10} {'ours MB':>8} {'theirs cpu/s':>12}"
              f" {'theirs MB':>9}")
        for text, oc, om, tc, tm, _, _, _ in rows:
            print(f"   {text:48} {oc:10.3f} {om / 1024:8.1f} {tc:12.3f} {tm / 1024:9.1f}")
        print(f"   {'median':48} {statistics.median(r[1] for r in rows):10.3f}"
              f" {statistics.median(r[2] for r in rows) / 1024:8.1f}"
              f" {statistics.median(r[3] for r in rows):12.3f}"
              f" {statistics.median(r[4] for r in rows) / 1024:9.1f}\n")

        print("3. end of speech to final (speech-transcriber; 1.25 s of quiet ends the audio)")
        for text, *_, latency, ours_text, their_text in rows:
            print(f"   {text:48} {latency:6.3f} s   ours: {ours_text}")
            print(f"   {'':48} {'':8}   pocketsphinx_continuous -infile: {their_text}")
        print(f"   {summary([r[5] for r in rows], 's', 1.0)}")


if __name__ == "__main__":
    main()
