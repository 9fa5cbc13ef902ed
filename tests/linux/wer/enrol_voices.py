#!/usr/bin/env python3
"""Enrols each synthetic voice of the word-error-rate measurement, as a speaker would enrol.

For every voice, a whole guided session of speech-enrol runs on a pseudo-terminal against a
private sound server: each prompt is read off the screen and spoken by espeak-ng into the pipe
microphone (the three speeds of the measurement in turn, so that the profile is not made for one
speed only), recorded and checked by the tool, and the profile it makes is that voice's:
<out>/<voice>.means. Each session's duration is printed.

Once its prompts are done, each tool adapts at a priority 19 below this script's (as `nice -n 19`
gives): nothing of the adaptation is timed, so beside other tests those with real-time bounds,
and these sessions' own recording, come first.

  enrol_voices.py --enrol speech-enrol --out DIR [--voices VOICE...]
"""
import argparse
import concurrent.futures
import os
import pathlib
import re
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "e2e"))

import enrol_session  # noqa: E402
from pulse_fixture import PipeSource, PulseServer  # noqa: E402

VOICES = ("en-gb", "en-gb-x-rp", "en-us", "en-us+m3")
SPEEDS = (140, 165, 190)
NEXT = re.compile(enrol_session.PROMPT.pattern + r"|(All prompts done in \d+ s)")


def enrol_voice(voice, args):
    with PulseServer([PipeSource("mic", rate=48000)], default_source="mic") as server:
        feeder = server.start_feeder("mic")
        started = time.monotonic()
        session = enrol_session.GuidedSession(
            server.env, ("--out", str(args.out / f"{voice}.means")))
        asked, times = 0, {}
        while True:
            match = session.wait_for(NEXT, 120)
            if match.group(4):
                # The tool's processes from here on (sox, the aligner, the adaptation, the
                # decoder) inherit its priority: 19 below this one's, as `nice -n 19` gives.
                os.setpriority(os.PRIO_PROCESS, session.child.pid,
                               min(19, os.getpriority(os.PRIO_PROCESS, 0) + 19))
                break
            number, text = int(match.group(1)), match.group(3)
            asked += 1
            times[number] = times.get(number, 0) + 1
            # Asked again: read it at an even pace; asked a third time: skip it, as a speaker
            # whose reading the tool keeps refusing would.
            if times[number] >= 3:
                session.key("s")
                continue
            speed = SPEEDS[(number - 1) % len(SPEEDS)] if times[number] == 1 else 160
            session.speak(server, feeder, text, voice=voice, speed=speed)
        spoken = time.monotonic() - started
        gain = session.wait_for(r"On your own recordings [^\n]*", 600).group(0)
        status = session.finish(600)
        total = time.monotonic() - started
        return voice, status, (f"{asked} prompts asked for; recorded in {spoken:.0f} s, "
                               f"whole session {total:.0f} s. {gain}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--enrol", type=pathlib.Path, required=True)
    parser.add_argument("--out", type=pathlib.Path, required=True)
    parser.add_argument("--voices", nargs="+", default=VOICES, choices=VOICES)
    args = parser.parse_args()
    enrol_session.TOOL = str(args.enrol)
    args.out.mkdir(parents=True, exist_ok=True)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(len(args.voices)) as pool:
        futures = [pool.submit(enrol_voice, v, args) for v in args.voices]
        for voice, future in zip(args.voices, futures):
            try:
                voice, code, output = future.result()
            except AssertionError as e:
                code, output = 1, str(e)
            print(f"{voice}: {output}", flush=True)
            failed += code != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
