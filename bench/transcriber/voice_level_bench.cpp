// Cost of the voice-level check per 1024-frame buffer. The sum is strictly ordered in single
// precision, so its floor is one dependent add per sample: about 1024 times the latency of a
// float add (4 cycles on current x86-64 cores, so about 4096 cycles a buffer).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "voice_level.h"

namespace tavrel::transcriber {
namespace {

class Buffer final : public tavrel::transcriber::platform::PcmBuffer {
 public:
  explicit Buffer(std::vector<float> samples) : samples_(std::move(samples)) {
    channels_[0] = samples_.data();
  }
  const float* const* floatChannelData() const override { return channels_; }
  std::uint32_t frameLength() const override { return static_cast<std::uint32_t>(samples_.size()); }

 private:
  std::vector<float> samples_;
  const float* channels_[1];
};

std::vector<float> speechLike(std::size_t frames) {
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  }
  return samples;
}

void BM_RootMeanSquareLevel1024(benchmark::State& state) {
  const auto samples = speechLike(1024);
  for (auto _ : state) {
    benchmark::DoNotOptimize(samples.data());
    benchmark::DoNotOptimize(tavrel::transcriber::rootMeanSquareLevel(samples.data(), 1024));
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_RootMeanSquareLevel1024);

void BM_BufferIsVoice1024(benchmark::State& state) {
  const Buffer buffer(speechLike(1024));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrel::transcriber::bufferIsVoice(buffer));
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_BufferIsVoice1024);

}  // namespace
}  // namespace tavrel::transcriber
