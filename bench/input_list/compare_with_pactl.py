#!/usr/bin/env python3
"""Times audio-input-list as a whole process beside `pactl -f json list sources`.

Both run against the same private PulseAudio server (a null sink and four pipe sources), started
and ended by this script, and once more with no server at all. hyperfine measures wall-clock time
per process, start-up and exit included.

Usage:
    python3 bench/input_list/compare_with_pactl.py [--bin build/bin] [--runs 200]
or, from a configured build folder:
    cmake --build build --target bench-input-list

Needs pulseaudio, pactl and hyperfine (scripts/setup.sh installs them).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from pulse_fixture import NoServer, PipeSource, PulseServer  # noqa: E402

# ASCII descriptions only: pactl 16's JSON writer gives up on a non-ASCII description and writes
# null in its place, which would make the two outputs differ in more than speed.
SOURCES = [
    PipeSource("desk_mic", channels=1, rate=16000, description="Desk Mic"),
    PipeSource("usb_interface", channels=2, rate=48000, description="USB Interface"),
    PipeSource("array_6", channels=6, rate=44100, description="Array Mic"),
    PipeSource("headset", channels=1, rate=16000, description="Headset"),
]


def hyperfine(commands, env, runs):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        args = ["hyperfine", "-N", "-i", "--warmup", "10", "--runs", str(runs), "--output", "pipe",
                "--export-json", out.name, "--style", "none"]
        for name, command in commands:
            args += ["-n", name, command]
        subprocess.run(args, env=env, check=True, stdout=subprocess.DEVNULL)
        return json.load(open(out.name))["results"]


def show(title, results):
    print(f"\n{title}")
    print(f"  {'command':<28} {'mean ms':>9} {'sd ms':>7} {'median':>8} {'min':>7} {'max':>7}")
    for r in results:
        ms = {k: r[k] * 1000 for k in ("mean", "stddev", "median", "min", "max")}
        print(f"  {r['command']:<28} {ms['mean']:9.2f} {ms['stddev']:7.2f} {ms['median']:8.2f}"
              f" {ms['min']:7.2f} {ms['max']:7.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.environ.get("TAVREL_BIN_DIR", "build/bin"))
    parser.add_argument("--runs", type=int, default=200)
    options = parser.parse_args()
    program = os.path.abspath(os.path.join(options.bin, "audio-input-list"))

    with PulseServer(SOURCES) as server:
        report = subprocess.run([program], env=server.env, capture_output=True, check=True)
        print(f"report: {report.stdout.decode()}")
        show(f"private server, {len(SOURCES)} sources and one monitor ({options.runs} runs)",
             hyperfine([("audio-input-list", program),
                        ("pactl -f json list sources", "pactl -f json list sources")],
                       server.env, options.runs))
    with NoServer() as gone:
        show(f"no server ({options.runs} runs)",
             hyperfine([("audio-input-list", program),
                        ("pactl -f json list sources", "pactl -f json list sources")],
                       gone.env, options.runs))


if __name__ == "__main__":
    main()
