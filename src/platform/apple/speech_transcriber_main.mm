// speech-transcriber on macOS. The backend's pieces live in main's frame, which is never unwound:
// the process ends inside the session's finish, so they outlive the session.
#include "apple_platform.h"
#include "entry.h"

int main() {
  transcriber::apple::ApplePlatform backend;
  transcriber::platform::Platform platform = backend.view();
  transcriber::runSpeechTranscriber(platform);
  return 0;
}
