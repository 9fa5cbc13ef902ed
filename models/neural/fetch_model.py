#!/usr/bin/env python3
"""Fetches a model's files from the model hub, by name at a pinned revision, and checks each
against its pinned SHA-256 (models/neural/*.files, tests/linux/*.files). A file already in place
with the right digest is kept; one with another digest is fetched again; a fetched file that still
differs is removed and the set-up fails, naming it. A name may lie in a folder of the repository;
the file then lies in the same folder under --out.

    fetch_model.py --files models/neural/whisper-base.files --out .deps/models/whisper-base
"""
import argparse
import hashlib
import shutil
import sys
import tempfile
from pathlib import Path


def read_pins(path):
    repository = revision = None
    files = []
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, value = line.split(None, 1)
        if key == "repository":
            repository = value
        elif key == "revision":
            revision = value
        else:
            files.append((value, key))
    if not repository or not revision or not files:
        sys.exit(f"fetch_model.py: {path} names no repository, revision or file")
    return repository, revision, files


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    repository, revision, files = read_pins(args.files)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    missing = [(name, pin) for name, pin in files
               if not (out / name).is_file() or sha256(out / name) != pin]
    if not missing:
        return 0
    from huggingface_hub import hf_hub_download  # only needed when something is fetched

    for name, pin in missing:
        # Fetched beside the destination and moved into place once checked, so that an
        # interrupted or damaged download never stands where the build reads the model.
        with tempfile.TemporaryDirectory(dir=out) as staging:
            fetched = Path(hf_hub_download(repository, name, revision=revision,
                                           local_dir=staging))
            got = sha256(fetched)
            if got != pin:
                sys.exit(f"fetch_model.py: {repository}@{revision}/{name} has SHA-256 {got}, "
                         f"not the pinned {pin}; nothing was kept")
            (out / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.move(str(fetched), out / name)
        print(f"fetched {repository} {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
