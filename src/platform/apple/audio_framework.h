// The audio engine adapter of the macOS backend.
#pragma once

#include <memory>

#include "platform.h"

namespace tavrel::transcriber::apple {

class NativeAudioFramework final : public platform::AudioFramework {
 public:
  std::unique_ptr<platform::AudioEngine> makeAudioEngine() override;
};

}  // namespace tavrel::transcriber::apple
