#!/usr/bin/env python3
"""Writes the pronunciation dictionary of the lighting model: every word of its vocabulary with all
of its pronunciations from the general dictionary and from our own supplement.

Fails, naming the words, when a vocabulary word has no pronunciation anywhere: a word the decoder
cannot pronounce would silently never be recognised.

The general dictionary is American. For the lighting words (--british-words) one more variant is
added with the regular differences of southern British speech: no r after a vowel, an open TRAP
vowel, the rounded LOT vowel. The acoustic model is American, so these variants are what lets it
follow a British speaker's vowels. Each variant widens the decoder's search over the whole
dictionary, so the general words get none: a PRICE variant (AA IH for AY) of every word, general
words as well, once made recorded American speech much worse.

The pass that follows the speech loads a dictionary of its own (--out-live), so that its search can
be kept narrower than the final pass's; today both hold the same pronunciations.

  make_dict.py --vocab words.txt --dict cmudict.dict --extra extra.dict --out lighting.dict
               [--british-words words.txt] [--out-live lighting.live.dict]
"""
import argparse
import re
import sys

VARIANT = re.compile(r"\(\d+\)$")


def read_dict(path, pronunciations, comment=None):
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.strip()
            if not line or (comment and line.startswith(comment)):
                continue
            fields = line.split()
            word = VARIANT.sub("", fields[0])
            phones = " ".join(fields[1:])
            if phones:
                variants = pronunciations.setdefault(word, [])
                if phones not in variants:
                    variants.append(phones)


VOWELS = {"AA", "AE", "AH", "AO", "AW", "AY", "EH", "ER", "EY", "IH", "IY", "OW", "OY", "UH", "UW"}


def british(phones):
    """The southern British form of an American pronunciation, phone by phone."""
    p = phones.split()
    out = []
    for i, ph in enumerate(p):
        nxt = p[i + 1] if i + 1 < len(p) else None
        prev = out[-1] if out else None
        if ph == "R" and prev in VOWELS and (nxt is None or nxt not in VOWELS):
            # Non-rhotic: an r after a vowel is only heard before another vowel.
            if prev in ("IH", "EH", "UH"):
                out.append("AH")
            continue
        if ph == "ER" and nxt is None and len(p) > 1:
            out.append("AH")  # "amber", "fader": a plain final schwa
        elif ph == "AE":
            out.append("AA")  # TRAP and BATH: "at", "half", "channel"
        elif ph == "AA" and nxt != "R":
            out.append("AO")  # LOT: "spot", "top"
        else:
            out.append(ph)
    return " ".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vocab", required=True)
    parser.add_argument("--dict", required=True)
    parser.add_argument("--extra", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--british-words")
    parser.add_argument("--out-live")
    args = parser.parse_args()

    pronunciations = {}
    read_dict(args.dict, pronunciations)
    read_dict(args.extra, pronunciations, comment=";")
    with open(args.vocab, encoding="utf-8") as f:
        vocabulary = [w for w in f.read().split() if w]

    missing = [w for w in vocabulary if w not in pronunciations]
    if missing:
        sys.exit("make_dict.py: no pronunciation for: " + ", ".join(missing) +
                 f"\n  add them to {args.extra}")
    if args.british_words:
        with open(args.british_words, encoding="utf-8") as f:
            for word in f.read().split():
                variants = pronunciations.get(word)
                if variants:
                    extra = british(variants[0])
                    if extra not in variants:
                        variants.append(extra)
    if args.out_live:
        write_dict(args.out_live, vocabulary, pronunciations)
    write_dict(args.out, vocabulary, pronunciations)


def write_dict(path, vocabulary, pronunciations):
    with open(path, "w", encoding="utf-8") as out:
        for word in sorted(set(vocabulary)):
            for i, phones in enumerate(pronunciations[word]):
                name = word if i == 0 else f"{word}({i + 1})"
                out.write(f"{name} {phones}\n")


if __name__ == "__main__":
    main()
