// Built with floating-point contraction off (see CMakeLists.txt): every square is rounded to
// single precision before it is added, on every target, so the level is bit-for-bit the same
// whatever the compiler or the processor.
#include "voice_level.h"

#include <cmath>

namespace tavrel::transcriber {

float rootMeanSquareLevel(const float* samples, std::uint32_t n) {
  float sum = 0.0f;
  for (std::uint32_t i = 0; i < n; ++i) {
    const float square = samples[i] * samples[i];
    sum += square;
  }
  return std::sqrt(sum / static_cast<float>(n));
}

bool bufferIsVoice(const platform::PcmBuffer& buffer) {
  const float* const* channels = buffer.floatChannelData();
  const std::uint32_t n = buffer.frameLength();
  if (channels == nullptr || channels[0] == nullptr || n == 0) return false;
  // NaN compares false, so a buffer holding a NaN sample is never voice.
  return levelIsVoice(rootMeanSquareLevel(channels[0], n));
}

}  // namespace tavrel::transcriber
