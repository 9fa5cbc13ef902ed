// speech-transcriber on macOS. The backend's pieces live in main's frame, which is never unwound:
// the process ends inside the session's finish, so they outlive the session.
#include "apple_platform.h"
#include "entry.h"

int main() {
  tavrel::transcriber::apple::ApplePlatform backend;
  tavrel::transcriber::platform::Platform platform = backend.view();
  tavrel::transcriber::runSpeechTranscriber(platform);
  return 0;
}
