#!/usr/bin/env python3
"""When speech-transcriber's final transcript comes, on an idle machine and under load.

Run by hand after a build (default: build/bin), on one private sound server:

    python3 bench/linux/final_timing.py [--build-dir build] [--rounds 3] [--busy 2]
    python3 bench/linux/final_timing.py --load 30 [--busy-loops 15] [--rounds 1]

Without --load it times, for instructions of about 1 to 4 s, the final transcript from the moment
the last buffer with voice in it was written into the microphone's pipe (the speech is cut right
after its last loud stretch; silence follows). The end of the audio comes 1.25 to 1.45 s after the
last voice, so that is the earliest a final can come; the share within 1.45 s is the figure to
watch. --busy N keeps N busy loops running beside it meanwhile (a machine with other work).

With --load N it starts N runs at once on the same microphone, with one busy loop per core (or
--busy-loops of them), speaks one instruction into all of them and counts how each run ended:
final, "Speech recognition timed out", or anything else.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from pulse_fixture import PipeSource, PulseServer, silence  # noqa: E402
from transcriber_support import last_voice_seconds  # noqa: E402

# About 1 to 4 s each as espeak-ng speaks them at 160 words a minute.
INSTRUCTIONS = [
    "blackout",
    "go to cue twelve",
    "channel seven at full",
    "record cue forty five",
    "bring channel nine up to eighty",
    "fade channel nine out in three seconds",
    "channels one thru twelve at sixty percent",
    "fade channels one through six to fifty percent over ten seconds",
    # Instructions whose lighting words fit doubtfully in espeak-ng's voice, so that the final
    # pass asks the general English model too: the most work between the last word and the final.
    "set the specials to magenta",
    "channels one through nine except four at half",
    "fade to black over five seconds",
    "point the spots at the lectern",
]
WITHIN = 1.45


class Run:
    """One speech-transcriber process; remembers when each event line arrived."""

    def __init__(self, program: str, env: dict) -> None:
        self.proc = subprocess.Popen([program], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.events: list[tuple[float, dict]] = []
        self.ready = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            event = json.loads(line)
            self.events.append((time.monotonic(), event))
            if event.get("type") == "ready":
                self.ready.set()

    def finish(self, timeout: float = 30.0) -> None:
        self._reader.join(timeout)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stdin.close()

    def outcome(self) -> tuple[str, float, str]:
        """("final" | error message | "no outcome", time of it, transcript)."""
        for at, event in self.events:
            if event.get("type") == "final":
                return "final", at, event.get("transcript", "")
            if event.get("type") == "error":
                return event.get("message", ""), at, ""
        return "no outcome", float("nan"), ""


def speech_to_last_voice(server: PulseServer, mic: PipeSource, text: str) -> bytes:
    speech = server.speech_audio("mic", text)
    end = int(last_voice_seconds(speech, mic) * mic.rate) * mic.frame_bytes
    return speech[:end]


def timing(program: str, rounds: int, busy: int = 0) -> None:
    mic = PipeSource("mic", channels=1, rate=16000)
    rows = []
    with BusyLoops(busy):
        _timing_rows(program, rounds, mic, rows)
    print(f"last voice buffer written to final, {rounds} rounds of {len(INSTRUCTIONS)} instructions"
          f"{f', {busy} busy loops beside' if busy else ''}")
    _report(rows)


def _timing_rows(program: str, rounds: int, mic: PipeSource, rows: list) -> None:
    with PulseServer([mic], default_source="mic") as server:
        feeder = server.start_feeder("mic")
        speeches = {text: speech_to_last_voice(server, mic, text) for text in INSTRUCTIONS}
        for _ in range(rounds):
            for text in INSTRUCTIONS:
                run = Run(program, server.env)
                if not run.ready.wait(10.0):
                    run.finish()
                    rows.append((text, 0.0, "no ready", float("nan"), ""))
                    continue
                feeder.queue(silence(mic, 0.3) + speeches[text])
                feeder.wait_drained(30.0)
                last_voice = time.monotonic()
                run.finish()
                kind, at, transcript = run.outcome()
                seconds = len(speeches[text]) / mic.frame_bytes / mic.rate
                rows.append((text, seconds, kind, at - last_voice, transcript))


def _report(rows: list) -> None:
    print(f"   {'instruction':64} {'speech s':>8} {'final s':>8}   transcript")
    for text, seconds, kind, latency, transcript in rows:
        shown = transcript if kind == "final" else f"[{kind}]"
        print(f"   {text:64} {seconds:8.2f} {latency:8.3f}   {shown}")
    latencies = [r[3] for r in rows if r[2] == "final"]
    within = sum(1 for x in latencies if x <= WITHIN)
    print(f"   finals {len(latencies)} of {len(rows)}; within {WITHIN} s: {within}"
          f" ({100.0 * within / max(1, len(rows)):.0f}%)")
    if latencies:
        latencies.sort()
        print(f"   median {statistics.median(latencies):.3f} s, 95th percentile"
              f" {latencies[int(0.95 * (len(latencies) - 1))]:.3f} s, max {latencies[-1]:.3f} s")


def busy_loop(stop) -> None:
    while not stop.is_set():
        pass


class BusyLoops:
    """N busy loops in processes of their own for the length of a with block."""

    def __init__(self, count: int) -> None:
        self.stop = multiprocessing.Event()
        self.loops = [multiprocessing.Process(target=busy_loop, args=(self.stop,), daemon=True)
                      for _ in range(count)]

    def __enter__(self) -> "BusyLoops":
        for loop in self.loops:
            loop.start()
        return self

    def __exit__(self, *_) -> None:
        self.stop.set()
        for loop in self.loops:
            loop.join()


def load(program: str, runs: int, busy_loops: int, rounds: int) -> None:
    mic = PipeSource("mic", channels=1, rate=16000)
    counts: dict[str, int] = {}
    text = "fade channel nine out in three seconds"
    with PulseServer([mic], default_source="mic") as server:
        feeder = server.start_feeder("mic")
        speech = server.speech_audio("mic", text)
        for _ in range(rounds):
            stop = multiprocessing.Event()
            loops = [multiprocessing.Process(target=busy_loop, args=(stop,), daemon=True)
                     for _ in range(busy_loops)]
            for loop in loops:
                loop.start()
            batch = [Run(program, server.env) for _ in range(runs)]
            for run in batch:
                run.ready.wait(20.0)
            feeder.queue(silence(mic, 0.3) + speech)
            for run in batch:
                run.finish(60.0)
            stop.set()
            for loop in loops:
                loop.join()
            for run in batch:
                kind = run.outcome()[0]
                counts[kind] = counts.get(kind, 0) + 1
    total = sum(counts.values())
    print(f"{runs} runs at once with {busy_loops} busy loops, {rounds} round(s), {total} runs:")
    for kind, n in sorted(counts.items(), key=lambda item: -item[1]):
        print(f"   {kind:40} {n:4}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--load", type=int, default=0, help="runs at once")
    parser.add_argument("--busy-loops", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--busy", type=int, default=0,
                        help="busy loops beside the timing runs (without --load)")
    args = parser.parse_args()
    program = os.path.join(args.build_dir, "bin", "speech-transcriber")
    if args.load:
        load(program, args.load, args.busy_loops, args.rounds)
    else:
        timing(program, args.rounds, args.busy)


if __name__ == "__main__":
    main()
