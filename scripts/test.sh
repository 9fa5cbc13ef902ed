#!/usr/bin/env bash
# Installs what the build and the tests need, then builds and runs the whole suite three times:
# the optimised build, AddressSanitizer with UndefinedBehaviorSanitizer, and ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# As many jobs as cores this process may run on (nproc follows taskset); TAVREL_JOBS
# sets fewer on a machine shared with other work. Tests that must not share cores say so to CTest
# (RUN_SERIAL, PROCESSORS), so the same command holds on 2 cores as on 16.
jobs=${TAVREL_JOBS:-$(nproc)}
# The sanitizer builds take the optimised build's cut-down general model instead of making their
# own, a few CPU minutes each, when it was cut for the same dictionary (models/CMakeLists.txt).
general_model="${PWD}/build/share/tavrel-speech/general.lm.bin"
for preset in default asan tsan; do
  echo "=== ${preset} ==="
  from=()
  [[ ${preset} == default ]] || from=(-DTAVREL_GENERAL_MODEL_FROM="${general_model}")
  cmake --preset "${preset}" "${from[@]}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}" -j "${jobs}" --timeout 600
done
