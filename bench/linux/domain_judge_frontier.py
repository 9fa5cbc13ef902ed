#!/usr/bin/env python3
"""The domain check's thresholds weighed offline, from the scores that sphinx_wer writes.

    build/tests/linux/sphinx_wer --instructions tests/linux/wer/dev_instructions.txt \\
        --engines espeak,kal,ked,slt --models build/share/tavrel-speech --max-wer 1 \\
        --scores dev.tsv
    build/tests/linux/sphinx_wer --instructions tests/linux/wer/unrelated_dev.txt --unrelated \\
        --engines espeak,kal,ked,slt --models build/share/tavrel-speech --max-accepted 1 \\
        --scores ordinary.tsv
    python3 bench/linux/domain_judge_frontier.py --draw dev.tsv ordinary.tsv [--draw ...]
        [--posterior=-20000,-15000] [--phone-loop=2,4,6] [--general=-1,0,1] [--halves]

Each --draw is one build's pair of files (the language model of another corpus seed, say): every
figure is the mean over the draws. For each combination of the three thresholds it finds the
word error rate of every engine, the ordinary utterances that come out as sentences of the
lighting grammar, and the share of instructions that the general model decodes (its CPU), and
prints those on the frontier: no other combination with a lower espeak-ng word error rate lets
as few ordinary utterances through. The first row is the judge's own tuning (--current).

A list that begins with a minus sign is given with "=", as above.

--halves chooses on the even lines of the lists and reports the choice on the odd ones and the
other way round, which shows whether a gain on the frontier is more than the lists' chance.

The rule is the decoder's judge (src/platform/linux/recognition/pocketsphinx/domain_judge.cpp) in
Python; the judge's own tuning must give the figures that sphinx_wer printed for the same files.
"""

from __future__ import annotations

import argparse
import csv
import itertools

INTEGERS = ("reviewed", "line", "frames", "speech_frames", "lighting_phones", "lighting",
            "posterior", "phone_loop", "general", "reference_words", "lighting_errors",
            "general_errors", "lighting_accepted", "general_accepted")


def load(path):
    with open(path, encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    for row in rows:
        for name in INTEGERS:
            row[name] = int(row[name])
    return rows


def general_words_given(row, posterior_from, phone_loop_margin, general_margin, per_phone):
    """Whether the judge gives the general model's words for a reviewed utterance."""
    if not row["reviewed"] or row["frames"] <= 0:
        return False
    if (per_phone > 0 and row["lighting_phones"] > 0
            and row["speech_frames"] >= per_phone * row["lighting_phones"]):
        return True
    if row["posterior"] >= posterior_from:
        return False
    frames = row["frames"]
    if (row["phone_loop"] - row["lighting"]) / frames <= phone_loop_margin:
        return False
    return (row["general"] - row["lighting"]) / frames >= general_margin


def figures(draws, tuning, keep=lambda row: True):
    """Mean over the draws: word error rate by engine, ordinary utterances accepted, and the
    share of reviewed instructions that reach the general model."""
    rates, accepted, general_share = {}, 0.0, 0.0
    for instructions, ordinary in draws:
        errors, words, reviewed, decoded = {}, {}, 0, 0
        for row in filter(keep, instructions):
            general = general_words_given(row, *tuning)
            engine = row["engine"]
            errors[engine] = errors.get(engine, 0) + (
                row["general_errors"] if general else row["lighting_errors"])
            words[engine] = words.get(engine, 0) + row["reference_words"]
            if row["reviewed"]:
                reviewed += 1
                frames = max(row["frames"], 1)
                decoded += (row["posterior"] < tuning[0]
                            and (row["phone_loop"] - row["lighting"]) / frames > tuning[1])
        for engine in errors:
            rates[engine] = rates.get(engine, 0.0) + 100.0 * errors[engine] / words[engine]
        accepted += sum(row["general_accepted"] if general_words_given(row, *tuning)
                        else row["lighting_accepted"] for row in filter(keep, ordinary))
        general_share += decoded / max(reviewed, 1)
    n = len(draws)
    return {e: r / n for e, r in rates.items()}, accepted / n, general_share / n


def row_text(tuning, result):
    rates, accepted, share = result
    engines = " ".join(f"{e} {rates[e]:.2f}%" for e in sorted(rates))
    return (f"posterior {tuning[0]:>7g} phone loop {tuning[1]:>4g} general {tuning[2]:>5g}: "
            f"ordinary {accepted:6.1f}  {engines}  general decodes {100 * share:.0f}%")


def frontier(draws, grid, keep=lambda row: True):
    results = [(tuning, figures(draws, tuning, keep)) for tuning in grid]
    results.sort(key=lambda r: (r[1][0].get("espeak", 0.0), r[1][1]))
    best, fewest = [], float("inf")
    for tuning, result in results:
        if result[1] < fewest:
            best.append((tuning, result))
            fewest = result[1]
    return best


def numbers(text):
    return [float(x) for x in text.split(",")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--draw", nargs=2, action="append", required=True,
                        metavar=("INSTRUCTIONS", "ORDINARY"))
    parser.add_argument("--current", type=numbers, default=[-20000, 6, 0, 16],
                        help="posterior, phone loop and general margins, frames per phone")
    parser.add_argument("--posterior", type=numbers, default=[-25000, -20000, -15000])
    parser.add_argument("--phone-loop", type=numbers, default=[2, 4, 6, 8])
    parser.add_argument("--general", type=numbers, default=[-2, -1, -0.5, 0, 0.5, 1, 2])
    parser.add_argument("--halves", action="store_true")
    args = parser.parse_args()
    draws = [(load(i), load(o)) for i, o in args.draw]
    per_phone = args.current[3]
    grid = [(p, pl, g, per_phone)
            for p, pl, g in itertools.product(args.posterior, args.phone_loop, args.general)]
    current = tuple(args.current)
    print("current   ", row_text(current, figures(draws, current)))
    if not args.halves:
        for tuning, result in frontier(draws, grid):
            print("frontier  ", row_text(tuning, result))
        return
    for chosen_on in (0, 1):
        on = lambda row, h=chosen_on: row["line"] % 2 == h  # noqa: E731
        off = lambda row, h=chosen_on: row["line"] % 2 != h  # noqa: E731
        base = figures(draws, current, on)
        # The choice: the fewest ordinary utterances at no more espeak-ng errors than the judge's
        # own tuning on the same half.
        fit = [r for r in frontier(draws, grid, on)
               if r[1][0].get("espeak", 0.0) <= base[0].get("espeak", 0.0) + 1e-9]
        if not fit:
            continue
        tuning = fit[-1][0]
        print(f"chosen on the {'even' if chosen_on == 0 else 'odd'} lines:")
        print("  current ", row_text(current, figures(draws, current, off)))
        print("  chosen  ", row_text(tuning, figures(draws, tuning, off)))


if __name__ == "__main__":
    main()
