#!/usr/bin/env python3
"""Enrols each synthetic voice of the word-error-rate measurement, as a speaker would enrol.

For every voice, the enrolment prompts are spoken by espeak-ng (the three speeds of the
measurement in turn, so that the profile is not made for one speed only) into a folder of
recordings, and the enrolment tool makes that voice's profile from them: <out>/<voice>.means.

  enrol_voices.py --enrol speech-enrol --share DIR --out DIR
"""
import argparse
import concurrent.futures
import pathlib
import subprocess
import sys
import tempfile

VOICES = ("en-gb", "en-gb-x-rp", "en-us", "en-us+m3")
SPEEDS = (140, 165, 190)


def prompts(share):
    lines = (share / "enrolment-prompts.txt").read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")]


def enrol_voice(voice, args):
    with tempfile.TemporaryDirectory(prefix="enrol-voice.") as tmp:
        for number, prompt in enumerate(prompts(args.share), 1):
            speed = SPEEDS[(number - 1) % len(SPEEDS)]
            subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w",
                            f"{tmp}/{number:02d}.wav", prompt], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        result = subprocess.run([sys.executable, "-B", str(args.enrol), "--recordings", tmp,
                                 "--out", str(args.out / f"{voice}.means"),
                                 "--share", str(args.share)],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        return voice, result.returncode, (result.stdout + result.stderr).strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--enrol", type=pathlib.Path, required=True)
    parser.add_argument("--share", type=pathlib.Path, required=True)
    parser.add_argument("--out", type=pathlib.Path, required=True)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(len(VOICES)) as pool:
        for voice, code, output in pool.map(lambda v: enrol_voice(v, args), VOICES):
            print(f"{voice}: {output}")
            failed += code != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
