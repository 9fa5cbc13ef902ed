"""Checks of the macOS workflow on a hosted runner, one subcommand per step:

  macos_checks.py binaries BIN_DIR        architectures, oldest system, frameworks, the embedded
                                          property list and its binding in the signature
  macos_checks.py device-report PROGRAM   one run of audio-input-list: exit status 0 and a valid
                                          device report
  macos_checks.py transcriber PROGRAM     one run of speech-transcriber with standard input
                                          closed: valid event lines; the exit status is recorded

A runner has no one to answer a permission prompt, and macOS may end a process whose responsible
process carries no usage description, so the transcriber's run is judged only by whether what it
wrote is a valid event stream, never by how it ended. Every run's output is printed to the job's
log and kept in the folder named by --logs.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
EVENT_TYPES = {"ready", "partial", "final", "error", "ended"}


def event_stream_problems(text: str) -> list[str]:
    """What keeps `text` from being event lines as the program writes them: one JSON object per
    line, each line ended by a line feed, with the members its type carries, at most one "ready"
    first, partials, at most one "final" or "error", and "ended" once and last. A stream may stop
    anywhere (the process may have been ended from outside), but what is there must be in order."""
    if text and not text.endswith("\n"):
        return ["the last line has no line feed"]
    problems = []
    seen: list[str] = []
    for number, line in enumerate(text.splitlines(), 1):
        try:
            event = json.loads(line)
        except ValueError:
            problems.append(f"line {number} is not JSON: {line!r}")
            continue
        kind = event.get("type") if isinstance(event, dict) else None
        if kind not in EVENT_TYPES:
            problems.append(f"line {number} has no known type: {line!r}")
            continue
        member = {"partial": "transcript", "final": "transcript", "error": "message"}.get(kind)
        expected = {"type", member} if member else {"type"}
        if set(event) != expected or (member and not isinstance(event[member], str)):
            problems.append(f"line {number} does not have the members of {kind!r}: {line!r}")
        if seen and seen[-1] == "ended":
            problems.append(f"line {number} follows \"ended\"")
        elif seen and seen[-1] in ("final", "error") and kind != "ended":
            problems.append(f"line {number} ({kind}) follows {seen[-1]!r}")
        elif kind == "ready" and seen:
            problems.append(f"line {number}: \"ready\" after other events")
        seen.append(kind)
    return problems


def device_report_problems(text: str) -> list[str]:
    """What keeps `text` from being a device report: one JSON array of objects with a string
    "uid", a string "name" and a positive integer "inputChannels", with no line feed after it."""
    if text.endswith("\n"):
        return ["a line feed follows the array"]
    try:
        devices = json.loads(text)
    except ValueError as error:
        return [f"not JSON: {error}: {text[:200]!r}"]
    if not isinstance(devices, list):
        return [f"not an array: {text[:200]!r}"]
    problems = []
    for index, device in enumerate(devices):
        if (not isinstance(device, dict) or set(device) != {"uid", "name", "inputChannels"}
                or not isinstance(device["uid"], str) or not isinstance(device["name"], str)
                or type(device["inputChannels"]) is not int or device["inputChannels"] < 1):
            problems.append(f"device {index} is not a device value: {device!r}")
    return problems


def utf8_problems(output: bytes) -> list[str]:
    try:
        output.decode("utf-8")
    except UnicodeDecodeError as error:
        return [f"not UTF-8: {error}"]
    return []


def run_once(program: str, logs: pathlib.Path, name: str, timeout: float):
    """Runs the program with standard input closed; its output, standard error and exit status
    (None when it had to be killed), each printed and kept in `logs`."""
    logs.mkdir(parents=True, exist_ok=True)
    process = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        out, err = process.communicate(timeout=timeout)
        status = process.returncode
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        status = None
    (logs / f"{name}.out").write_bytes(out)
    (logs / f"{name}.err").write_bytes(err)
    described = "killed after the time limit" if status is None else str(status)
    (logs / f"{name}.status").write_text(described + "\n")
    print(f"--- {name}: standard output")
    print(out.decode("utf-8", "replace"), end="" if out.endswith(b"\n") else "\n")
    print(f"--- {name}: standard error ({len(err)} bytes)")
    print(err.decode("utf-8", "replace"))
    print(f"--- {name}: exit status {described}")
    summary = os.environ.get("GITHUB_STEP_SUMMARY")
    if summary:
        with open(summary, "a", encoding="utf-8") as f:
            f.write(f"- `{name}`: exit status {described}, {len(out.splitlines())} line(s), "
                    f"{len(err)} bytes on standard error\n")
    return out, err, status


def check_binaries(bin_dir: pathlib.Path) -> list[str]:
    sys.path.insert(0, str(ROOT / "tests" / "apple"))
    from check_info_plist import plist_problems  # the same checks as the suite's

    problems = []

    def output(*command):
        return subprocess.run(command, check=True, capture_output=True, text=True).stdout

    frameworks = {
        "speech-transcriber": ["Speech", "AVFoundation", "AVFAudio", "Foundation",
                               "CoreFoundation"],
        "audio-input-list": ["CoreAudio", "CoreFoundation"],
    }
    for program, wanted in frameworks.items():
        path = str(bin_dir / program)
        archs = output("lipo", "-archs", path).split()
        if sorted(archs) != ["arm64", "x86_64"]:
            problems.append(f"{program}: architectures {archs}, not arm64 and x86_64")
        for arch in ("arm64", "x86_64"):
            commands = output("otool", "-arch", arch, "-l", path).split("Load command")
            builds = [c for c in commands if "LC_BUILD_VERSION" in c]
            if not builds or "minos 12.0" not in builds[0]:
                problems.append(f"{program} ({arch}): oldest system is not macOS 12.0")
            linked = output("otool", "-arch", arch, "-L", path)
            for framework in wanted:
                if f"/{framework}.framework/" not in linked:
                    problems.append(f"{program} ({arch}): does not link {framework}")
        if program == "audio-input-list" and "/Speech.framework/" in output("otool", "-L", path):
            problems.append("audio-input-list links Speech")

    program = str(bin_dir / "speech-transcriber")
    with tempfile.TemporaryDirectory() as work:
        for arch in ("arm64", "x86_64"):
            thin = os.path.join(work, arch)
            extracted = os.path.join(work, arch + ".plist")
            subprocess.run(["lipo", program, "-thin", arch, "-output", thin], check=True)
            subprocess.run(["segedit", thin, "-extract", "__TEXT", "__info_plist", extracted],
                           check=True)
            data = pathlib.Path(extracted).read_bytes().rstrip(b"\0")
            problems += [f"embedded property list ({arch}): {p}" for p in plist_problems(data)]
    signature = subprocess.run(["codesign", "--display", "--verbose=4", program],
                               capture_output=True, text=True)
    if "Info.plist entries=7" not in signature.stdout + signature.stderr:
        problems.append("the signature does not bind the property list's 7 entries:\n"
                        + signature.stderr)
    return problems


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["binaries", "device-report", "transcriber"])
    parser.add_argument("path", type=pathlib.Path)
    parser.add_argument("--logs", type=pathlib.Path, default=pathlib.Path("macos-run-logs"))
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()

    if args.check == "binaries":
        problems = check_binaries(args.path)
    elif args.check == "device-report":
        out, err, status = run_once(str(args.path), args.logs, "audio-input-list", args.timeout)
        problems = utf8_problems(out) or device_report_problems(out.decode("utf-8"))
        if status != 0:
            problems.append(f"exit status {status}, not 0")
    else:
        out, _, _ = run_once(str(args.path), args.logs, "speech-transcriber", args.timeout)
        problems = utf8_problems(out) or event_stream_problems(out.decode("utf-8"))
    for problem in problems:
        print(f"::error::{args.check}: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
