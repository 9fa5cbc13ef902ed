// The level check on single buffers, against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sim_platform.h"
#include "voice_level.h"

namespace tavrel::transcriber {
namespace {

using sim::SimBuffer;

// The comparison is exact, with no tolerance, so the implementation must add the squares in index
// order and round each one to float, as the loop below does.
TEST(RootMeanSquareLevel, MatchesAStrictlyOrderedSinglePrecisionSum) {
  // Samples whose squares do not add exactly in single precision: the order of the additions
  // changes the result, so a reordered or fused sum would show.
  std::vector<float> samples(1024);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = std::sin(static_cast<float>(i) * 0.37f) * (1.0f + static_cast<float>(i % 7));
  }
  float sum = 0.0f;
  for (float s : samples) {
    volatile float square = s * s;  // volatile: rounded to float before the add
    sum = sum + square;
  }
  // Dividing by 1024, a power of two, only changes the exponent, so rounding comes from the sum
  // and the root alone.
  const float expected = std::sqrt(sum / 1024.0f);
  EXPECT_EQ(rootMeanSquareLevel(samples.data(), 1024), expected);
}

TEST(RootMeanSquareLevel, ConstantSignalIsItsAmplitude) {
  // Each step is exact in binary: 256 squares of 0.0625 add up to 16, the mean is 0.0625 and its
  // root 0.25, with the sign lost in squaring.
  const std::vector<float> samples(256, -0.25f);
  EXPECT_EQ(rootMeanSquareLevel(samples.data(), 256), 0.25f);
}

struct LevelCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
  // digits or underscores.
  const char* name;
  SimBuffer buffer;
  bool voice;
};

std::vector<LevelCase> levelCases() {
  const float threshold = kVoiceThreshold;
  // The next float above the threshold; paired with the threshold itself it pins the comparison as
  // strictly greater.
  const float justAbove = std::nextafter(threshold, 1.0f);
  std::vector<float> withNaN(1024, 0.5f);
  // One NaN turns the whole sum into NaN. Ordered comparisons with NaN are false, so level >
  // threshold gives no voice, while !(level <= threshold) would give voice.
  withNaN[512] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> withInfinity(1024, 0.0f);
  withInfinity[3] = std::numeric_limits<float>::infinity();
  SimBuffer noFrames = SimBuffer::loud();
  noFrames.setFrameLength(0);
  // Reading all four frames would give a level of about 0.64, which is voice; the two valid frames
  // give 0.
  SimBuffer firstFramesOnly({std::vector<float>{0.0f, 0.0f, 0.9f, 0.9f}});
  firstFramesOnly.setFrameLength(2);
  std::vector<LevelCase> cases;
  cases.push_back({"Silence", SimBuffer::quiet(), false});
  cases.push_back({"Loud", SimBuffer::loud(), true});
  // Two frames keep the sum exact, so the level is exactly the sample value.
  cases.push_back({"ExactlyTheThreshold", SimBuffer::constant(threshold, 2), false});
  cases.push_back({"JustAboveTheThreshold", SimBuffer::constant(justAbove, 2), true});
  cases.push_back({"NegativeSamplesCountByTheirSquare", SimBuffer::constant(-0.5f), true});
  cases.push_back({"NaNSample", SimBuffer({withNaN}), false});
  cases.push_back({"InfiniteSample", SimBuffer({withInfinity}), true});
  cases.push_back({"ZeroFrames", noFrames, false});
  cases.push_back({"NoFloatData", SimBuffer({std::vector<float>(1024, 0.5f)}, false), false});
  cases.push_back({"NoChannels", SimBuffer(std::vector<std::vector<float>>{}), false});
  // The first channel alone decides: a level taken over both would be about 0.64 and count as
  // voice.
  cases.push_back({"OnlyTheSecondChannelIsLoud",
                   SimBuffer({std::vector<float>(1024, 0.0f), std::vector<float>(1024, 0.9f)}),
                   false});
  cases.push_back({"OnlyTheFirstChannelIsLoud",
                   SimBuffer({std::vector<float>(1024, 0.9f), std::vector<float>(1024, 0.0f)}),
                   true});
  cases.push_back({"FramesBeyondTheFrameLengthAreIgnored", firstFramesOnly, false});
  cases.push_back({"OneLoudFrame", SimBuffer({std::vector<float>{0.5f}}), true});
  return cases;
}

class VoiceLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(VoiceLevel, DecidesVoice) {
  EXPECT_EQ(bufferIsVoice(GetParam().buffer), GetParam().voice);
}

INSTANTIATE_TEST_SUITE_P(Buffers, VoiceLevel, ::testing::ValuesIn(levelCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Guards the ExactlyTheThreshold case, which would also pass under a >= comparison if the computed
// level fell just below the threshold.
TEST(VoiceLevel, ThresholdBufferReallyComputesToTheThreshold) {
  const std::vector<float> samples(2, kVoiceThreshold);
  EXPECT_EQ(rootMeanSquareLevel(samples.data(), 2), kVoiceThreshold);
}

}  // namespace
}  // namespace tavrel::transcriber
