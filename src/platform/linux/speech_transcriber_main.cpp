// speech-transcriber on Linux: captures one spoken instruction from the default microphone of the
// sound server and writes the event stream to standard output.
#include "entry.h"
#include "linux_platform.h"
#include "standard_error.h"

int main() {
  tavrel::linux_backend::sendStandardErrorNowhere();
  // runSpeechTranscriber never returns: the process ends inside the session's finish, so the
  // platform outlives every thread that uses it.
  tavrel::transcriber::linux_backend::LinuxPlatform platform;
  tavrel::transcriber::runSpeechTranscriber(platform.platform());
  return 0;
}
