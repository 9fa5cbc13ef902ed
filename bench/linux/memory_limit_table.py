#!/usr/bin/env python3
"""Both programs under an address-space limit (ulimit -v), from 16 MB to 600 MB.

Run by hand after a build (default: build/bin), against one private sound server whose
microphone hears silence:

    python3 bench/linux/memory_limit_table.py [--build-dir build] [--runs 3] [--limits 16,64,...]

Each speech-transcriber run has its standard input closed 3 s after it starts; each
audio-input-list run just lists. A run is clean when it exits with status 0, writes nothing to
standard error and ends as the host is promised: "ended" as the last of its JSON lines, or one JSON
array. The table gives, per limit, the clean runs and how each run ended. It is a script and not
a test because where each limit falls depends on the machine's libraries and their versions.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from pulse_fixture import PipeSource, PulseServer  # noqa: E402

DEFAULT_LIMITS = [16, 32, 48, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448,
                  512, 600]


def limited(megabytes: int):
    def apply() -> None:
        size = megabytes << 20
        resource.setrlimit(resource.RLIMIT_AS, (size, size))
    return apply


def outcome_of_transcriber(program: str, env: dict, megabytes: int) -> tuple[bool, str]:
    proc = subprocess.Popen([program], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=limited(megabytes))
    time.sleep(3.0)
    try:
        proc.stdin.close()
    except BrokenPipeError:
        pass
    proc.stdin = None
    try:
        out, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return False, "hung (killed after 33 s)"
    lines = out.decode("utf-8", "replace").splitlines()
    try:
        events = [json.loads(line) for line in lines]
    except ValueError:
        events = None
    types = [e.get("type") for e in events] if events else []
    clean = (proc.returncode == 0 and not err and types and types[-1] == "ended"
             and types.count("ended") == 1)
    detail = describe(proc.returncode, err)
    error = next((e["message"] for e in events or [] if e.get("type") == "error"), None)
    summary = ",".join(types) or "no output"
    if error:
        summary += f" ({error})"
    return bool(clean), f"{summary}; {detail}"


def outcome_of_list(program: str, env: dict, megabytes: int) -> tuple[bool, str]:
    proc = subprocess.run([program], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          preexec_fn=limited(megabytes), timeout=30)
    try:
        report = json.loads(proc.stdout)
        shape = f"{len(report)} device(s)" if isinstance(report, list) else "not an array"
        valid = isinstance(report, list)
    except ValueError:
        shape, valid = "no array", False
    clean = proc.returncode == 0 and not proc.stderr and valid
    return clean, f"{shape}; {describe(proc.returncode, proc.stderr)}"


def describe(returncode: int, err: bytes) -> str:
    if returncode < 0:
        status = f"killed by {signal.Signals(-returncode).name}"
    else:
        status = f"exit {returncode}"
    if err:
        status += f", stderr {err.decode('utf-8', 'replace').strip().splitlines()[0][:90]!r}"
    return status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--limits", default=",".join(map(str, DEFAULT_LIMITS)),
                        help="megabytes, comma-separated")
    args = parser.parse_args()
    bin_dir = os.path.join(args.build_dir, "bin")
    programs = [("speech-transcriber", outcome_of_transcriber),
                ("audio-input-list", outcome_of_list)]
    limits = [int(v) for v in args.limits.split(",")]
    dirty = 0
    with PulseServer([PipeSource("mic")], default_source="mic") as server:
        server.start_feeder("mic")
        for name, outcome in programs:
            print(f"{name}: limit (MB), clean runs, how the runs ended")
            for megabytes in limits:
                results = [outcome(os.path.join(bin_dir, name), server.env, megabytes)
                           for _ in range(args.runs)]
                clean = sum(1 for ok, _ in results if ok)
                dirty += args.runs - clean
                seen = sorted({("" if ok else "NOT CLEAN: ") + detail for ok, detail in results})
                print(f"  {megabytes:4d}  {clean}/{args.runs}  {' | '.join(seen)}", flush=True)
    return 0 if dirty == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
