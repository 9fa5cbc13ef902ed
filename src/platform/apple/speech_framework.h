// The speech recognition adapter of the macOS backend.
#pragma once

#include <memory>
#include <string>

#include "platform.h"

namespace tavrel::transcriber::apple {

// Implements the platform speech interface for macOS, giving out recognisers, made for a locale
// identifier, and audio buffer requests as shared pointers, so a caller shares ownership of each.
class NativeSpeechFramework final : public platform::SpeechFramework {
 public:
  std::shared_ptr<platform::SpeechRecognizer> makeRecognizer(
      const std::string& localeIdentifier) override;
  std::shared_ptr<platform::AudioBufferRecognitionRequest> makeAudioBufferRecognitionRequest()
      override;
  platform::ErrorReason recognitionUnavailableReason() const override;
};

}  // namespace tavrel::transcriber::apple
