#!/usr/bin/env bash
# The main job without a microphone: builds every program (speech-transcriber, audio-input-list,
# speech-enrol and its recorder speech-enrol-record), starts a private sound server whose
# default microphone is a pipe, speaks a lighting instruction into it with espeak-ng and shows the
# live event stream, each line with the seconds since the program started. The server is private
# (its own socket and runtime folder, never the desktop's) and is ended by its process id.
#
#   bash scripts/demo.sh                          # "go to cue twelve"
#   bash scripts/demo.sh "record cue forty"       # any instruction
#   DEMO_VOICE=en-us bash scripts/demo.sh         # another espeak-ng voice
#   DEMO_PROGRAM=path/to/speech-transcriber bash scripts/demo.sh   # a program built elsewhere
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${DEMO_PROGRAM:-}" ]]; then
  bash scripts/setup.sh
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target speech-transcriber audio-input-list \
    speech-enrol-record tavrel_lighting_model tavrel_neural_model >/dev/null
  DEMO_PROGRAM=build/bin/speech-transcriber
fi

DEMO_INSTRUCTION="${1:-go to cue twelve}" \
DEMO_VOICE="${DEMO_VOICE:-en-gb}" DEMO_PROGRAM="${DEMO_PROGRAM}" \
python3 -B - <<'PY'
import os, subprocess, sys, time
sys.path.insert(0, "tests/e2e")
from pulse_fixture import PipeSource, PulseServer, silence

instruction, voice = os.environ["DEMO_INSTRUCTION"], os.environ["DEMO_VOICE"]
mic = PipeSource("demo_mic", channels=1, rate=16000, description="Demo microphone (a pipe)")
with PulseServer([mic], default_source="demo_mic") as server:
    print(f"Private sound server up (pid {server.pid}); its default microphone is a pipe.")
    feeder = server.start_feeder("demo_mic")  # a live microphone: silence until we speak
    speech = silence(mic, 0.5) + server.speech_audio("demo_mic", instruction, voice=voice)
    print(f"Speaking into it with espeak-ng ({voice}): \"{instruction}\"\n")
    started = time.monotonic()
    program = subprocess.Popen([os.environ["DEMO_PROGRAM"]], env=server.env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    for line in program.stdout:
        print(f"{time.monotonic() - started:7.3f}s  {line.decode().rstrip()}", flush=True)
        if b'"ready"' in line:
            feeder.queue(speech)
    program.wait()
    print(f"\nspeech-transcriber exited with status {program.returncode}; server stopped.")
PY
