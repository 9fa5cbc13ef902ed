#include "resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

namespace tavrel::transcriber::linux_backend {
namespace {

// Highest input rate accepted: well above what sound servers offer (384 kHz).
constexpr double kMaxInputRate = 768000.0;

// Output block of the filter per call; the loop below runs until the input is used up.
constexpr long kBlockFrames = 4096;

std::int16_t toInt16(float sample) {
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::lrint(scaled));
}

}  // namespace

std::unique_ptr<SphinxResampler> SphinxResampler::create(double inputRate, std::string* error) {
  if (!(inputRate >= 1000.0 && inputRate <= kMaxInputRate)) {
    if (error) *error = "Unsupported input sample rate: " + std::to_string(inputRate) + " Hz";
    return nullptr;
  }
  SRC_STATE* state = nullptr;
  if (inputRate != kDecoderSampleRate) {
    int code = 0;
    // The fastest band-limited converter: its passband reaches past the 8 kHz that the acoustic
    // model reads, at a few per cent of one core for a 48 kHz stream.
    state = src_new(SRC_SINC_FASTEST, 1, &code);
    if (state == nullptr) {
      if (error) *error = std::string("Could not create the resampler: ") + src_strerror(code);
      return nullptr;
    }
  }
  return std::unique_ptr<SphinxResampler>(new SphinxResampler(inputRate, state));
}

SphinxResampler::~SphinxResampler() {
  if (state_ != nullptr) src_delete(state_);
}

void SphinxResampler::process(const float* samples, std::size_t frames,
                              std::vector<std::int16_t>* out) {
  run(samples, frames, false, out);
}

void SphinxResampler::flush(std::vector<std::int16_t>* out) {
  run(nullptr, 0, true, out);
  if (state_ != nullptr) src_reset(state_);
}

void SphinxResampler::run(const float* samples, std::size_t frames, bool endOfInput,
                          std::vector<std::int16_t>* out) {
  if (state_ == nullptr) {
    out->reserve(out->size() + frames);
    for (std::size_t i = 0; i < frames; ++i) out->push_back(toInt16(samples[i]));
    return;
  }
  scratch_.resize(kBlockFrames);
  // The library refuses a null input even when it is to read nothing from it.
  static const float kNothing[1] = {0.0f};
  SRC_DATA data{};
  data.src_ratio = kDecoderSampleRate / inputRate_;
  data.end_of_input = endOfInput ? 1 : 0;
  data.data_in = frames > 0 ? samples : kNothing;
  data.input_frames = static_cast<long>(frames);
  for (;;) {
    data.data_out = scratch_.data();
    data.output_frames = kBlockFrames;
    if (src_process(state_, &data) != 0) return;
    for (long i = 0; i < data.output_frames_gen; ++i) out->push_back(toInt16(scratch_[i]));
    if (data.input_frames_used > 0) {
      data.data_in += data.input_frames_used;
      data.input_frames -= data.input_frames_used;
    }
    // Done once the input is used up and the filter has nothing more to give for it.
    if (data.input_frames == 0 && data.output_frames_gen == 0) break;
    if (data.input_frames == 0 && !endOfInput && data.output_frames_gen < kBlockFrames) break;
  }
}

}  // namespace tavrel::transcriber::linux_backend
