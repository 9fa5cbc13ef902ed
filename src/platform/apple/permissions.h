// The permission prompts of the macOS backend.
#pragma once

#include <functional>

#include "platform.h"

namespace tavrel::transcriber::apple {

// Overrides the platform permission interface for macOS: both requests pass their answer to a
// handler, whereas the microphone status comes straight back as the return value.
class NativePermissions final : public platform::Permissions {
 public:
  void requestSpeechRecognitionAuthorization(
      std::function<void(platform::SpeechAuthorizationStatus)> handler) override;
  platform::CaptureAuthorizationStatus microphoneAuthorizationStatus() override;
  void requestMicrophoneAccess(std::function<void(bool granted)> handler) override;
};

}  // namespace tavrel::transcriber::apple
