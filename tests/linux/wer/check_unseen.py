#!/usr/bin/env python3
"""Fails when a test instruction occurs verbatim, as a whole line, in one of the hand-written texts
that the models or the enrolment are made from.

The word error rate is only a measure of the model on speech it has not been built from. The
grammar's random corpus is no such text: it holds the common short commands by nature ("channel
seven at full"), as any operator would say them. What must stay apart are the sentences written by
hand: the sentence lists added to the corpus as they are (models/corpus/*.txt) and the enrolment
prompts, which adapt the acoustic model to a speaker.

  check_unseen.py --sources [text.txt ...] --instructions instructions.txt ...
"""
import argparse
import sys


def normalised(line):
    return " ".join(line.split("#", 1)[0].lower().split())


def lines_of(path):
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = normalised(line)
            if text:
                yield number, text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sources", nargs="*", default=[])
    parser.add_argument("--instructions", nargs="+", required=True)
    args = parser.parse_args()
    written = {text for path in args.sources for _, text in lines_of(path)}
    seen = [f"{path}:{number}: {text}" for path in args.instructions
            for number, text in lines_of(path) if text in written]
    if seen:
        print("test instructions found verbatim in the hand-written sources:")
        print("\n".join(seen))
        return 1
    print(f"none of the instructions occurs in {len(args.sources)} hand-written sources "
          f"({len(written)} distinct lines)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
