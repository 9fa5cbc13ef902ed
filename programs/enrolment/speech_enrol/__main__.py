#!/usr/bin/python3
"""Enrols a speaker: adapts the acoustic model to their voice from recordings of the prompts.

Run with no arguments in a terminal, it guides the speaker through the prompts: each one is shown,
recorded from the default microphone (speech-enrol-record, through the capture engine and voice
check of speech-transcriber: recording starts with the voice and stops after the same 1.25 s of
quiet), and checked at once; a recording that is too quiet, clipped, cut off or not the prompt is
asked for again. A session that is quit carries on where it stopped on the next start. Then the
acoustic model is adapted to the recordings, the stock and the adapted model are compared on them,
and the result is installed as the voice profile that speech-transcriber loads on its next start.
The recordings live in $XDG_DATA_HOME/tavrel-speech/enrolment (the user's alone) until the
profile is made, and are deleted then unless --keep-recordings is given.

For scripts, recordings made elsewhere (one per prompt, named after the prompt's number: 01.wav,
02.wav, ...; any rate or channel count, sox converts) are enrolled with --recordings.

  speech-enrol [--keep-recordings]
  speech-enrol --prompts
  speech-enrol --recordings DIR [--out FILE]

Adapting: the recordings are aligned with their prompts, the model's Gaussian means move towards
the voice (a linear transform over all of them first, then each one by how much of the voice it
has seen). The profile holds only adapted means.

Needs sox, pocketsphinx, sphinxbase-utils and sphinxtrain (Debian: apt-get install sox
pocketsphinx sphinxbase-utils sphinxtrain),
and python3-rich for the guided session.
Exits with status 0 on success and 1 with a readable message otherwise.
"""
import argparse
import pathlib
import sys

from .adaptation import enrol
from .files import SHARE, EnrolError, read_prompts, reason
from .recorder import profile_path
from .screen import write_in_the_terminals_encoding
from .session import guided_session


def main():
    write_in_the_terminals_encoding()
    parser = argparse.ArgumentParser(
        description="Adapts the recogniser to a speaker's voice. With no arguments, a guided "
                    "session in the terminal records the prompts from the microphone.")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--prompts", action="store_true", help="print the numbered prompts")
    group.add_argument("--recordings", type=pathlib.Path,
                       help="folder with one recording per prompt: 01.wav, 02.wav, ...")
    parser.add_argument("--keep-recordings", action="store_true",
                        help="keep the guided session's recordings once the profile is made")
    parser.add_argument("--out", type=pathlib.Path, help="where to write the voice profile "
                        "(default: where speech-transcriber looks for it)")
    parser.add_argument("--share", type=pathlib.Path, default=SHARE, help=argparse.SUPPRESS)
    # Only the first N prompts, for tests of the session.
    parser.add_argument("--prompt-count", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    try:
        if args.prompts:
            for number, prompt in enumerate(read_prompts(args.share), 1):
                print(f"{number:02d} {prompt}")
            return 0
        out = args.out or profile_path()
        if args.recordings is None:
            return guided_session(args.share, out, args.keep_recordings, args.prompt_count)
        used, total = enrol(args.recordings, out, args.share)
        print(f"Enrolled from {used} of the {total} prompts; voice profile written to {out}")
        return 0
    except KeyboardInterrupt:
        print("\nspeech-enrol: stopped; run it again to carry on where you stopped.",
              file=sys.stderr)
        return 1
    except EnrolError as e:
        print(f"speech-enrol: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        # A file operation that the steps above do not name themselves (a full disk or a folder
        # taken away while the tool works): the system's word for it and the file.
        where = f" ({e.filename})" if e.filename else ""
        print(f"speech-enrol: {reason(e)}{where}; any voice profile from before is kept.",
              file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
