#include "entry.h"

#include <csignal>

namespace tavrel::transcriber {

std::shared_ptr<SpeechSession> session;

void discardOneLine(std::FILE* input) {
  for (int c = std::getc(input); c != EOF && c != '\n'; c = std::getc(input)) {
  }
}

void runSpeechTranscriber(platform::Platform& platform, std::FILE* stopInput) {
#ifdef SIGPIPE
  // A host that closes its end of standard output must not kill the run before it ends with
  // status 0; writes then fail quietly instead.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  session = SpeechSession::create(platform);
  session->start();

  platform::MainLoop& mainLoop = platform.mainLoop;
  platform.backgroundQueue.async([stopInput, &mainLoop] {
    discardOneLine(stopInput);
    // The hand-off holds no reference of its own; it reaches the session through `session`.
    mainLoop.async([] { session->endAudio(); });
  });

  mainLoop.run();
}

}  // namespace tavrel::transcriber
