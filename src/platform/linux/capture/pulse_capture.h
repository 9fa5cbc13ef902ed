// Microphone capture through libpulse: the audio engine and its input node, over the default source
// of the sound server (PulseAudio, or PipeWire through its PulseAudio service). The engine stays
// inside pulse_capture.cpp, its connection to the server in pulse_connection.*; this header hands
// out the framework and the buffer type that the tap receives.
#pragma once

#include <cstdint>
#include <memory>

#include "platform.h"

namespace tavrel::transcriber::linux_backend {

// A buffer as the tap receives it: float samples, one array per channel, at the capture rate.
// The capture engine records and hands over the source's first channel alone.
class CapturedBuffer final : public platform::PcmBuffer {
 public:
  CapturedBuffer(const float* const* channels, std::uint32_t frames, double sampleRate,
                 std::uint32_t channelCount)
      : channels_(channels),
        frames_(frames),
        sampleRate_(sampleRate),
        channelCount_(channelCount) {}

  const float* const* floatChannelData() const override { return channels_; }
  std::uint32_t frameLength() const override { return frames_; }
  double sampleRate() const override { return sampleRate_; }
  std::uint32_t channelCount() const { return channelCount_; }

 private:
  const float* const* channels_;
  std::uint32_t frames_;
  double sampleRate_;
  std::uint32_t channelCount_;
};

// Makes capture engines over libpulse. Each engine connects to the server on first use of its
// input node and records from the default source while it runs; a lost server, a removed source
// or a failed stream stops it and reaches its capture-stopped handler with the reason. Reaching
// the server, finding the source and opening the stream share one time limit of 3 s.
std::unique_ptr<platform::AudioFramework> makePulseAudioFramework();

}  // namespace tavrel::transcriber::linux_backend
