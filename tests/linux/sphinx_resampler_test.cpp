// The converter to 16 kHz: a stream cut into buffers of any size converts to the same samples as
// the whole stream, lengths follow the rate ratio, tones keep their frequency and level, tones
// above 8 kHz are filtered out, and samples beyond full scale clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "pocketsphinx/resampler.h"

namespace tavrel::transcriber::linux_backend {
namespace {

std::vector<float> sine(double rate, double frequency, double seconds, double amplitude = 0.5) {
  std::vector<float> samples(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return samples;
}

std::vector<std::int16_t> convert(double rate, const std::vector<float>& in,
                                  const std::vector<std::size_t>& pieces) {
  auto resampler = SphinxResampler::create(rate);
  EXPECT_NE(resampler, nullptr);
  std::vector<std::int16_t> out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < in.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], in.size() - at);
    resampler->process(in.data() + at, n, &out);
    at += n;
  }
  resampler->flush(&out);
  return out;
}

// Frequency by counting rising zero crossings over the middle of the signal, and the RMS level
// there, away from the filter's edges.
struct Tone {
  double frequency;
  double rms;
};
Tone measure(const std::vector<std::int16_t>& s) {
  const std::size_t from = s.size() / 8;
  const std::size_t to = s.size() - s.size() / 8;
  std::size_t first = 0;
  std::size_t last = 0;
  int crossings = 0;
  double energy = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    energy += static_cast<double>(s[i]) * s[i];
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  const double periods = crossings - 1;
  return Tone{periods > 0 ? periods * 16000.0 / static_cast<double>(last - first) : 0.0,
              std::sqrt(energy / static_cast<double>(to - from)) / 32767.0};
}

class ResamplerRates : public ::testing::TestWithParam<double> {};

TEST_P(ResamplerRates, BufferBoundariesLeaveNoTrace) {
  const double rate = GetParam();
  const auto in = sine(rate, 440.0, 0.75);
  const auto whole = convert(rate, in, {in.size()});
  // Capture-sized buffers, single samples, and odd sizes that split the filter's blocks.
  for (const auto& pieces : std::vector<std::vector<std::size_t>>{{1024}, {1}, {7, 480, 3, 4097}}) {
    EXPECT_EQ(convert(rate, in, pieces), whole) << "first piece " << pieces[0];
  }
}

TEST_P(ResamplerRates, LengthFollowsTheRateRatio) {
  const double rate = GetParam();
  const auto in = sine(rate, 440.0, 1.0);
  const auto out = convert(rate, in, {1024});
  const double expected = static_cast<double>(in.size()) * 16000.0 / rate;
  EXPECT_NEAR(static_cast<double>(out.size()), expected, 2.0);
}

TEST_P(ResamplerRates, ToneKeepsItsFrequencyAndLevel) {
  const double rate = GetParam();
  // Up to 5.6 kHz at the 16 kHz side, where the acoustic model still reads the spectrum.
  for (double frequency : {250.0, 1000.0, 0.35 * std::min(rate, 16000.0)}) {
    const Tone tone = measure(convert(rate, sine(rate, frequency, 1.0), {1024}));
    EXPECT_NEAR(tone.frequency, frequency, frequency * 0.002) << frequency << " Hz";
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.01) << frequency << " Hz";
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerRates,
                         ::testing::Values(8000.0, 16000.0, 22050.0, 44100.0, 48000.0, 96000.0),
                         [](const auto& test) {
                           return std::to_string(static_cast<int>(test.param));
                         });

TEST(Resampler, ToneAboveTheNewNyquistIsFilteredOut) {
  // 11 kHz would fold back to 5 kHz in a plain decimation.
  const Tone tone = measure(convert(48000.0, sine(48000.0, 11000.0, 1.0), {1024}));
  EXPECT_LT(tone.rms, 0.01);
}

TEST(Resampler, SamplesBeyondFullScaleClip) {
  const std::vector<float> in = {2.0f, -3.0f, 1.0f, -1.0f, 0.0f};
  std::vector<std::int16_t> out;
  auto resampler = SphinxResampler::create(16000.0);
  resampler->process(in.data(), in.size(), &out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{32767, -32767, 32767, -32767, 0}));
}

TEST(Resampler, UnusableRatesAreRefusedWithAReason) {
  for (double rate : {0.0, -48000.0, std::nan(""), 1e9}) {
    std::string error;
    EXPECT_EQ(SphinxResampler::create(rate, &error), nullptr) << rate;
    EXPECT_NE(error.find("sample rate"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
