#!/usr/bin/env bash
# Installs the build and test dependencies: Debian packages through apt-get, Homebrew on macOS.
set -euo pipefail
if [[ "$(uname -s)" == "Darwin" ]]; then
  brew list cmake nlohmann-json googletest google-benchmark >/dev/null 2>&1 ||
    brew install cmake nlohmann-json googletest google-benchmark
  exit 0
fi
packages=(
  build-essential cmake pkg-config clang clang-format
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libpulse-dev pulseaudio pulseaudio-utils
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx pocketsphinx-en-us sphinxtrain
  libsamplerate0-dev libssl-dev
  espeak-ng sox python3 hyperfine
  python3-rich python3-pexpect
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" </dev/null
fi
