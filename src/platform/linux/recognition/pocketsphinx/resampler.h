// Conversion of captured audio to what the decoder takes: 16 kHz, mono, 16-bit samples.
//
// The capture delivers float samples at the rate of the source, one array per channel; only the
// first channel is used. The converter keeps its filter state between buffers, so a stream cut into
// buffers of any size converts to the same samples as the whole stream at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The resampler's C state, kept out of this header.
struct SRC_STATE_tag;

namespace tavrel::transcriber::linux_backend {

inline constexpr double kDecoderSampleRate = 16000.0;

class SphinxResampler {
 public:
  // A converter from `inputRate` (Hz) to 16 kHz. Returns nullptr with a readable description in
  // *error (when given) when the rate is not usable.
  static std::unique_ptr<SphinxResampler> create(double inputRate, std::string* error = nullptr);

  ~SphinxResampler();
  SphinxResampler(const SphinxResampler&) = delete;
  SphinxResampler& operator=(const SphinxResampler&) = delete;

  // Converts `frames` samples of one channel and appends the 16 kHz result to *out. Samples beyond
  // [-1, 1] are clipped. A resampling filter holds back a few milliseconds until flush.
  void process(const float* samples, std::size_t frames, std::vector<std::int16_t>* out);
  // Ends the stream: appends what the filter still holds and makes the converter ready for a new
  // stream.
  void flush(std::vector<std::int16_t>* out);

  double inputRate() const { return inputRate_; }

 private:
  SphinxResampler(double inputRate, SRC_STATE_tag* state) : inputRate_(inputRate), state_(state) {}
  void run(const float* samples, std::size_t frames, bool endOfInput,
           std::vector<std::int16_t>* out);

  double inputRate_;
  SRC_STATE_tag* state_;  // null when the input already runs at 16 kHz
  std::vector<float> scratch_;
};

}  // namespace tavrel::transcriber::linux_backend
