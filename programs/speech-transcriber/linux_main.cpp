// speech-transcriber on Linux: captures one spoken instruction from the default microphone of the
// sound server and writes the event stream to standard output.
#include <malloc.h>

#include "entry.h"
#include "linux_platform.h"
#include "standard_error.h"

int main() {
  tavrel::linux_backend::fillClosedStandardInputAndOutput();
  tavrel::linux_backend::sendStandardErrorNowhere();
  // glibc gives each thread that allocates an arena of its own, each a reservation of 64 MB of
  // address space: more than half of a run's. Two arenas, the main thread's and one that the other
  // threads share, keep a run within a tight `ulimit -v`; those threads allocate little once the
  // models are loaded, and the audio thread nothing for quiet buffers.
  mallopt(M_ARENA_MAX, 2);
  // runSpeechTranscriber never returns: the process ends inside the session's finish, so the
  // platform outlives every thread that uses it.
  tavrel::transcriber::linux_backend::LinuxPlatform platform;
  tavrel::transcriber::runSpeechTranscriber(platform.platform());
  return 0;
}
