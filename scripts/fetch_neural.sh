#!/usr/bin/env bash
# Fetches what the neural speech engine is built from, into .deps/ (never committed): the
# inference library's sources from PyPI, pinned by digest, and the model from the model hub, by
# name at a pinned revision, each file checked against its digest. Also the tests' natural voices:
# the speech synthesis from PyPI and its voices from the model hub, pinned the same way. Run by
# setup.sh; run again, it fetches only what is missing or differs. The programs themselves never
# download anything.
set -euo pipefail
cd "$(dirname "$0")/.."
deps=.deps
mkdir -p "${deps}"
if [[ ! -x ${deps}/venv/bin/python ]]; then
  python3 -m venv "${deps}/venv"
fi
"${deps}/venv/bin/pip" install -q -r scripts/requirements/setup.txt \
  -r scripts/requirements/test_voices.txt </dev/null

"${deps}/venv/bin/python" -B third_party/fetch_source.py --pin third_party/whisper/source.pin \
  --out "${deps}"
"${deps}/venv/bin/python" -B models/neural/fetch_model.py \
  --files models/neural/whisper-base.files --out "${deps}/models/whisper-base"
"${deps}/venv/bin/python" -B models/neural/fetch_model.py \
  --files tests/linux/voices/piper-voices.files --out "${deps}/models/piper-voices"
