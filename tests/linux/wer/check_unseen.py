#!/usr/bin/env python3
"""Fails when a test instruction occurs verbatim, as a whole sentence, in the lighting corpus.

The word error rate is only a measure of the model on speech it has not been built from; this
keeps the instruction list and the model's sources apart.

  check_unseen.py <corpus.txt> <instructions.txt>...
"""
import sys


def normalised(line):
    return " ".join(line.lower().split())


def main():
    corpus_path, instruction_paths = sys.argv[1], sys.argv[2:]
    with open(corpus_path, encoding="utf-8") as f:
        corpus = {normalised(line) for line in f}
    seen = []
    for path in instruction_paths:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                text = normalised(line)
                if text and not text.startswith("#") and text in corpus:
                    seen.append(f"{path}:{number}: {text}")
    if seen:
        print("test instructions found verbatim in the lighting corpus:")
        print("\n".join(seen))
        return 1
    print(f"none of the instructions occurs in the corpus ({len(corpus)} distinct sentences)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
