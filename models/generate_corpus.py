#!/usr/bin/env python3
"""Expands the lighting grammar into a training corpus: one sentence per line, lower case.

Every sentence is a random walk through the grammar from the rule "sentence", with a fixed seed so
that the build is reproducible. Hand-written sentence lists (*.txt next to the grammar) are added
as they are, each line a few times over, so that their phrasings weigh like common templates.

With --spellings, a sentence that holds one of the spellings the recogniser never writes fails the
run, naming the sentence and the spelling to use instead.

  generate_corpus.py --grammar lighting.grammar [--sentences a.txt ...] [--spellings F.map]
                     --count N --seed S --out F
"""
import argparse
import random
import re
import sys

RULE = re.compile(r"^([a-z_0-9]+)\s*:(.*)$")
WEIGHT = re.compile(r"^(\d+(?:\.\d+)?)\*\s*(.*)$")


def parse_grammar(path):
    """Returns {rule: [(weight, [tokens])]}; a token "$x" refers to rule x."""
    rules = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            match = RULE.match(line)
            if match:
                current = match.group(1)
                if current in rules:
                    sys.exit(f"{path}:{number}: rule {current} defined twice")
                rules[current] = []
                body = match.group(2)
            elif line.startswith("|") and current:
                body = line
            else:
                sys.exit(f"{path}:{number}: expected 'name: ...' or a line starting with '|'")
            for alternative in body.split("|"):
                alternative = alternative.strip()
                if not alternative and body.strip().startswith("|") and alternative == "":
                    continue
                weight = 1
                weighted = WEIGHT.match(alternative)
                if weighted:
                    weight, alternative = float(weighted.group(1)), weighted.group(2)
                tokens = [] if alternative == "~" else alternative.split()
                if tokens or alternative == "~":
                    rules[current].append((weight, tokens))
    for name, alternatives in rules.items():
        if not alternatives:
            sys.exit(f"{path}: rule {name} has no alternatives")
        for _, tokens in alternatives:
            for token in tokens:
                if token.startswith("$") and token[1:] not in rules:
                    sys.exit(f"{path}: rule {name} refers to the unknown rule {token}")
    return rules


def expand(rules, name, rng, depth=0):
    if depth > 40:
        sys.exit(f"grammar recursion too deep at rule {name}")
    alternatives = rules[name]
    weights = [w for w, _ in alternatives]
    _, tokens = rng.choices(alternatives, weights=weights)[0]
    words = []
    for token in tokens:
        if token.startswith("$"):
            words.extend(expand(rules, token[1:], rng, depth + 1))
        else:
            words.append(token)
    return words


def read_spellings(path):
    """Returns {other spelling as a tuple of words: chosen spelling} from "chosen: other | other"."""
    others = {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            chosen, colon, rest = line.partition(":")
            alternatives = [a.split() for a in rest.split("|")]
            if not colon or not chosen.split() or not all(alternatives):
                sys.exit(f"{path}:{number}: expected 'chosen: other | other'")
            for words in alternatives:
                others[tuple(words)] = " ".join(chosen.split())
    return others


def other_spelling(words, others):
    """The first (other spelling, chosen spelling) that the sentence holds, or None."""
    lengths = sorted({len(o) for o in others})
    for start in range(len(words)):
        for n in lengths:
            chosen = others.get(tuple(words[start:start + n]))
            if chosen:
                return " ".join(words[start:start + n]), chosen
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--grammar", required=True)
    parser.add_argument("--sentences", nargs="*", default=[])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--spellings")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    rules = parse_grammar(args.grammar)
    if "sentence" not in rules:
        sys.exit(f"{args.grammar}: no rule 'sentence'")
    rng = random.Random(args.seed)
    lines = [" ".join(expand(rules, "sentence", rng)) for _ in range(args.count)]
    for path in args.sentences:
        with open(path, encoding="utf-8") as f:
            for raw in f:
                line = " ".join(raw.split("#", 1)[0].lower().split())
                if line:
                    lines.extend([line] * args.repeat)
    if args.spellings:
        others = read_spellings(args.spellings)
        for line in dict.fromkeys(lines):
            found = other_spelling(line.split(), others)
            if found:
                sys.exit(f'sentence "{line}" spells "{found[0]}": write "{found[1]}"')
    with open(args.out, "w", encoding="utf-8") as f:
        for line in lines:
            if line:
                f.write(line + "\n")


if __name__ == "__main__":
    main()
