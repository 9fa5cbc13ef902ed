// The audio engine adapter of the macOS backend.
#pragma once

#include <cstdint>
#include <memory>

#include "platform.h"

namespace tavrel::transcriber::apple {

class NativeAudioFramework final : public platform::AudioFramework {
 public:
  std::unique_ptr<platform::AudioEngine> makeAudioEngine() override;
  std::unique_ptr<platform::AudioConverter> makeConverter(
      const platform::AudioFormat& input, double sampleRate, std::uint32_t channelCount,
      std::shared_ptr<platform::Error>* outError) override;
};

}  // namespace tavrel::transcriber::apple
