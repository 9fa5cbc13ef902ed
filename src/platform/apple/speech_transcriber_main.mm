// speech-transcriber on macOS: the backend's pieces live in main's frame, which exit() never
// unwinds, so they outlive the session until the process has ended.
#include "apple_platform.h"
#include "entry.h"

int main() {
  transcriber::apple::ApplePlatform backend;
  transcriber::platform::Platform platform = backend.view();
  transcriber::runSpeechTranscriber(platform);
  return 0;
}
