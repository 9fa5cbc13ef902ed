#!/usr/bin/env python3
"""Fetches one source archive from PyPI, named and pinned by digest in a pin file, and unpacks it.

The archive is only read, never installed or built: asking pip for it would build the package's
metadata, and with it every build dependency from source. So the file is looked up in PyPI's
simple index (its JSON form) and downloaded as it is, then checked against the pinned SHA-256
before anything is unpacked; another file is refused and nothing of it kept.

    fetch_source.py --pin third_party/whisper/source.pin --out .deps

An archive already unpacked under OUT is left as it is.
"""
import argparse
import hashlib
import json
import os
import shutil
import sys
import tarfile
import tempfile
import urllib.request
from pathlib import Path

INDEX = os.environ.get("TAVREL_PYPI_SIMPLE", "https://pypi.org/simple")


def read_pin(path):
    pin = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            key, value = line.split(None, 1)
            pin[key] = value
    if not {"package", "file", "sha256"} <= pin.keys():
        sys.exit(f"fetch_source.py: {path} needs package, file and sha256")
    return pin


def archive_url(package, filename):
    request = urllib.request.Request(f"{INDEX}/{package}/",
                                     headers={"Accept": "application/vnd.pypi.simple.v1+json"})
    with urllib.request.urlopen(request, timeout=180) as response:
        listing = json.load(response)
    for entry in listing.get("files", []):
        if entry.get("filename") == filename:
            return entry["url"]
    sys.exit(f"fetch_source.py: PyPI lists no {filename} for {package}")


def safe_members(archive, into):
    """The archive's members, each checked to land inside `into` (no absolute paths, no '..',
    no links that point out of it)."""
    root = into.resolve()
    for member in archive.getmembers():
        target = (into / member.name).resolve()
        if root not in target.parents and target != root:
            sys.exit(f"fetch_source.py: {member.name} would land outside {into}")
        if member.issym() or member.islnk():
            link = (target.parent / member.linkname).resolve()
            if root not in link.parents:
                sys.exit(f"fetch_source.py: {member.name} links outside {into}")
        if not (member.isfile() or member.isdir() or member.issym() or member.islnk()):
            continue  # devices and the like have no place in a source archive
        yield member


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pin", required=True)
    parser.add_argument("--out", required=True, type=Path)
    args = parser.parse_args()
    pin = read_pin(args.pin)
    name = pin["file"][: -len(".tar.gz")] if pin["file"].endswith(".tar.gz") else None
    if not name:
        sys.exit(f"fetch_source.py: {pin['file']} is no .tar.gz")
    if (args.out / name / ".complete").is_file():
        return 0
    args.out.mkdir(parents=True, exist_ok=True)
    url = archive_url(pin["package"], pin["file"])
    with tempfile.TemporaryDirectory(dir=args.out) as staging:
        staging = Path(staging)
        download = staging / pin["file"]
        digest = hashlib.sha256()
        with urllib.request.urlopen(url, timeout=180) as response, open(download, "wb") as out:
            for block in iter(lambda: response.read(1 << 20), b""):
                digest.update(block)
                out.write(block)
        if digest.hexdigest() != pin["sha256"]:
            sys.exit(f"fetch_source.py: {pin['file']} has SHA-256 {digest.hexdigest()}, not the "
                     f"pinned {pin['sha256']}; nothing was kept")
        unpacked = staging / "unpacked"
        unpacked.mkdir()
        with tarfile.open(download) as archive:
            archive.extractall(unpacked, members=list(safe_members(archive, unpacked)))
        if not (unpacked / name).is_dir():
            sys.exit(f"fetch_source.py: {pin['file']} holds no folder {name}")
        (unpacked / name / ".complete").write_text(pin["sha256"] + "\n")
        final = args.out / name
        if final.exists():
            shutil.rmtree(final)
        os.replace(unpacked / name, final)
    print(f"fetched {pin['file']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
