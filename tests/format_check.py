"""Checks that the listed sources are formatted as clang-format leaves them.

Runs `clang-format --dry-run --Werror` over every file and ends with the list of files that are
not formatted, so that one `clang-format -i` over them fixes the run. Exit status 0 when all are
formatted, 1 when some are not or clang-format cannot run, 77 (skipped) when clang-format is of
another major version than the tree is formatted with, whose output may differ.
"""

import argparse
import os
import re
import subprocess
import sys


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--clang-format", required=True)
    parser.add_argument("--major", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--sources", required=True, help="file of paths relative to --root")
    args = parser.parse_args()

    try:
        version = subprocess.run([args.clang_format, "--version"], capture_output=True, text=True,
                                 check=True).stdout
    except (OSError, subprocess.CalledProcessError) as failure:
        print(f"format: cannot run {args.clang_format}: {failure}")
        return 1
    found = re.search(r"version (\d+)\.", version)
    if not found or int(found.group(1)) != args.major:
        print(f"format: skipped: the tree is formatted with clang-format {args.major}, "
              f"this is {version.strip()}")
        return 77

    with open(args.sources, encoding="utf-8") as f:
        sources = [line.strip() for line in f if line.strip()]
    if not sources:
        print("format: no sources listed")
        return 1
    result = subprocess.run([args.clang_format, "--dry-run", "--Werror", *sources],
                            cwd=args.root, capture_output=True, text=True)
    sys.stdout.write(result.stderr[:20000])
    unformatted = sorted({line.split(":", 1)[0] for line in result.stderr.splitlines()
                          if line.split(":", 1)[0] in sources})
    if result.returncode != 0 or unformatted:
        print(f"format: {len(unformatted)} of {len(sources)} files are not formatted; fix with\n"
              f"  (cd {args.root} && clang-format -i {' '.join(unformatted)})")
        return 1
    print(f"format: all {len(sources)} files are formatted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
