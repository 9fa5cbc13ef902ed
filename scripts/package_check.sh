#!/usr/bin/env bash
# Builds the Debian package, installs it with apt-get as a user would, and runs the installed
# programs: the end-to-end speech test and the device report against /usr/bin and a private sound
# server, and recognition with the system's acoustic model replaced under the program. Needs root
# (apt-get install); meant for a fresh or disposable Debian machine, as it installs the package.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release
cmake --build --preset release -j"${TAVREL_JOBS:-4}" --target package
deb=$(ls build-release/tavrel-speech_*_"$(dpkg --print-architecture)".deb)
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./${deb}" </dev/null
dpkg -s tavrel-speech | grep -E '^(Status|Version):'

# The installed programs, run by hand without a sound server: valid output, exit status 0,
# nothing on standard error.
export PULSE_SERVER=unix:/nonexistent/tavrel-package-check
/usr/bin/audio-input-list 2>/tmp/audio-input-list.err | python3 -c 'import json, sys; json.load(sys.stdin)'
[[ ! -s /tmp/audio-input-list.err ]]
/usr/bin/speech-transcriber </dev/null 2>/tmp/speech-transcriber.err |
  python3 -c 'import json, sys; lines = [json.loads(l) for l in sys.stdin]; assert lines[-1] == {"type": "ended"}, lines'
[[ ! -s /tmp/speech-transcriber.err ]]
unset PULSE_SERVER

# The upgrade's proof needs a mount namespace of its own, which a chroot cannot give (its root is
# no mount point, and it may not make a user namespace); there it is skipped and says so.
TAVREL_INSTALLED_PREFIX=/usr TAVREL_BUILD_DIR="$PWD/build-release" TAVREL_BIN_DIR="$PWD/build-release/bin" \
  python3 -B tests/install/test_installed_tree.py -v
echo "package_check: ${deb} installed and checked"
