// The voice-level check that runs on every captured buffer, on the audio thread.
#pragma once

#include <cstdint>

#include "platform.h"

namespace tavrel::transcriber {

// A buffer whose root-mean-square level of the first channel is greater than this counts as
// voice (about -38.4 dB of full scale).
inline constexpr float kVoiceThreshold = 0.012f;

// Root-mean-square level of n samples: squares summed in sample order in single precision, no
// fused multiply-add, then sqrt(sum / n) in single precision. Requires n > 0.
float rootMeanSquareLevel(const float* samples, std::uint32_t n);

// True when a level counts as voice: greater than the threshold (a level that is not a number is
// not).
inline bool levelIsVoice(float level) {
  return level > kVoiceThreshold;
}

// True when the buffer counts as voice: it holds float samples, at least one frame, and the
// level of its first channel is greater than the threshold (a level that is not a number is not).
// Never allocates and takes no lock.
bool bufferIsVoice(const platform::PcmBuffer& buffer);

}  // namespace tavrel::transcriber
