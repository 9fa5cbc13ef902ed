#!/usr/bin/env bash
# Installs the build and test dependencies: Debian packages through apt-get, Homebrew on macOS.
# On Linux it then fetches the neural speech engine's sources and model (scripts/fetch_neural.sh).
# Then checks that every program the build, the scripts and the tests run is there: each one
# missing is named on a line of its own with the package that brings it, and the exit status is 1.
set -euo pipefail

# Lines of "program package": a bare name is looked up on PATH, a path (a tool outside PATH, or a
# data file) must exist.
check_programs() {
  local missing=0 program package
  while read -r program package; do
    [[ -n $program ]] || continue
    if [[ $program == /* ]]; then
      [[ -e $program ]] && continue
    elif command -v "$program" >/dev/null 2>&1; then
      continue
    fi
    echo "setup.sh: missing ${program} (install the package ${package})" >&2
    missing=1
  done
  return "${missing}"
}

if [[ "$(uname -s)" == "Darwin" ]]; then
  brew list cmake nlohmann-json googletest google-benchmark >/dev/null 2>&1 ||
    brew install cmake nlohmann-json googletest google-benchmark
  check_programs <<'EOF' || exit 1
cmake Homebrew:cmake
clang++ Xcode-command-line-tools
python3 Xcode-command-line-tools
EOF
  exit 0
fi

packages=(
  build-essential cmake pkg-config clang clang-format
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libpulse-dev pulseaudio pulseaudio-utils
  pipewire pipewire-pulse wireplumber dbus-daemon
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx pocketsphinx-en-us sphinxbase-utils sphinxtrain
  libsamplerate0-dev libssl-dev
  espeak-ng sox python3 python3-venv hyperfine
  festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts
  python3-rich python3-pexpect
  lintian mount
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

# What the build, scripts/, tests/, bench/ and models/ run, with the Debian package of each.
check_programs <<'EOF' || exit 1
c++ build-essential
make build-essential
cmake cmake
pkg-config pkg-config
clang clang
clang++ clang
clang-format clang-format
python3 python3
pulseaudio pulseaudio
pactl pulseaudio-utils
pacat pulseaudio-utils
parecord pulseaudio-utils
pipewire pipewire-bin
wireplumber wireplumber
pipewire-pulse pipewire-pulse
dbus-run-session dbus-bin
dbus-daemon dbus-daemon
espeak-ng espeak-ng
sox sox
text2wave festival
/usr/share/festival/voices/english/kal_diphone festvox-kallpc16k
/usr/share/festival/voices/english/ked_diphone festvox-kdlpc16k
/usr/share/festival/voices/us/cmu_us_slt_arctic_hts festvox-us-slt-hts
pocketsphinx_continuous pocketsphinx
pocketsphinx_mdef_convert pocketsphinx
sphinx_fe sphinxbase-utils
/usr/lib/sphinxtrain/bw sphinxtrain
/usr/lib/sphinxtrain/map_adapt sphinxtrain
/usr/lib/sphinxtrain/mllr_solve sphinxtrain
/usr/lib/sphinxtrain/mllr_transform sphinxtrain
/usr/share/pocketsphinx/model/en-us/en-us/means pocketsphinx-en-us
hyperfine hyperfine
dpkg-shlibdeps dpkg-dev
lintian lintian
unshare util-linux
mount mount
EOF

bash "$(dirname "$0")/fetch_neural.sh"
