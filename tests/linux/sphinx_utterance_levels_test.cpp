// The decoder's level measurements, on made-up signals: the loudness of each tenth of a second
// whatever the pieces it comes in, where the sound starts, and when a noise floor calls for noise
// removal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pocketsphinx/utterance_levels.h"

namespace tavrel::transcriber::linux_backend {
namespace {

using Samples = std::vector<std::int16_t>;
constexpr std::size_t kBlock = UtteranceLevels::kBlock;

// Blocks of broadband noise (random signs, so its RMS is `level` and it crosses zero at about
// every other sample), a 1 kHz tone of RMS `level` (the speech), or a 50 Hz hum of RMS `level`.
enum class Kind { kNoise, kTone, kHum };
struct Stretch {
  Kind kind;
  double level;
  std::size_t blocks;
};

Samples signal(const std::vector<Stretch>& stretches) {
  Samples out;
  std::uint32_t state = 7;
  for (const Stretch& s : stretches) {
    for (std::size_t i = 0; i < s.blocks * kBlock; ++i) {
      const double t = static_cast<double>(out.size()) / UtteranceLevels::kSampleRate;
      double x = 0.0;
      switch (s.kind) {
        case Kind::kNoise:
          state = state * 1664525u + 1013904223u;
          x = (state >> 31) != 0 ? s.level : -s.level;
          break;
        case Kind::kTone:
          x = s.level * std::sqrt(2.0) * std::sin(2 * M_PI * 1000 * t);
          break;
        case Kind::kHum:
          x = s.level * std::sqrt(2.0) * std::sin(2 * M_PI * 50 * t);
          break;
      }
      out.push_back(static_cast<std::int16_t>(std::lround(x)));
    }
  }
  return out;
}

UtteranceLevels measured(const Samples& samples, std::size_t piece) {
  UtteranceLevels levels;
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    levels.add(samples.data() + at, std::min(piece, samples.size() - at));
  }
  return levels;
}

TEST(UtteranceLevels, EachCompleteBlockIsMeasuredOnceWhateverThePieces) {
  const Samples samples = signal({{Kind::kNoise, 100, 3}, {Kind::kTone, 2000, 4}});
  const UtteranceLevels whole = measured(samples, samples.size());
  ASSERT_EQ(whole.blocks().size(), 7u);
  EXPECT_NEAR(whole.blocks()[0], 100.0, 0.5);
  EXPECT_NEAR(whole.blocks()[5], 2000.0, 5.0);
  for (const std::size_t piece : {1u, 441u, 1024u, 1600u, 1601u}) {
    const UtteranceLevels pieces = measured(samples, piece);
    EXPECT_EQ(pieces.blocks(), whole.blocks()) << "in pieces of " << piece;
    EXPECT_EQ(pieces.soundStart(), whole.soundStart()) << "in pieces of " << piece;
    EXPECT_EQ(pieces.wantsNoiseRemoval(25.0), whole.wantsNoiseRemoval(25.0))
        << "in pieces of " << piece;
  }
  // A block not yet complete is not measured.
  const UtteranceLevels partial = measured(Samples(kBlock - 1, 1000), 100);
  EXPECT_TRUE(partial.blocks().empty());
  EXPECT_EQ(partial.soundStart(), std::nullopt);
}

struct StartCase {
  const char* name;
  std::vector<Stretch> stretches;
  std::optional<std::size_t> startBlock;  // the block the decoders hear from; none: no sound yet
};

class SoundStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(SoundStart, IsShortlyBeforeTheFirstSound) {
  const StartCase& c = GetParam();
  const UtteranceLevels levels = measured(signal(c.stretches), 1024);
  const std::optional<std::size_t> expected =
      c.startBlock ? std::optional<std::size_t>(*c.startBlock * kBlock) : std::nullopt;
  EXPECT_EQ(levels.soundStart(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SoundStart,
    ::testing::Values(
        StartCase{"digital_silence", {{Kind::kNoise, 0, 20}}, std::nullopt},
        StartCase{"steady_noise_floor", {{Kind::kNoise, 200, 20}}, std::nullopt},
        StartCase{"inaudible_rise", {{Kind::kNoise, 2, 5}, {Kind::kNoise, 12, 5}}, std::nullopt},
        // Two blocks of lead before the first that sounds.
        StartCase{"words_after_silence", {{Kind::kNoise, 0, 10}, {Kind::kTone, 3000, 5}}, 8},
        StartCase{"words_above_a_floor", {{Kind::kNoise, 40, 10}, {Kind::kTone, 130, 5}}, 8},
        StartCase{"loud_from_the_first_block", {{Kind::kTone, 3000, 5}}, 0},
        StartCase{"loud_in_the_second_block", {{Kind::kNoise, 0, 1}, {Kind::kTone, 3000, 5}}, 0}),
    [](const auto& test) { return std::string(test.param.name); });

struct NoiseCase {
  const char* name;
  std::vector<Stretch> stretches;
  double belowDb;
  std::optional<bool> wanted;
};

class NoiseRemoval : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(NoiseRemoval, FollowsTheFloorUnderTheSpeech) {
  const NoiseCase& c = GetParam();
  EXPECT_EQ(measured(signal(c.stretches), 1024).wantsNoiseRemoval(c.belowDb), c.wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoiseRemoval,
    ::testing::Values(
        NoiseCase{"nothing_measured", {}, 25.0, std::nullopt},
        NoiseCase{"switched_off", {{Kind::kNoise, 100, 5}, {Kind::kTone, 1000, 10}}, 0.0, false},
        NoiseCase{
            "floor_20_db_under", {{Kind::kNoise, 100, 5}, {Kind::kTone, 1000, 10}}, 25.0, true},
        NoiseCase{
            "floor_40_db_under", {{Kind::kNoise, 30, 5}, {Kind::kTone, 3000, 10}}, 25.0, false},
        NoiseCase{"digital_silence", {{Kind::kNoise, 0, 5}, {Kind::kTone, 1000, 10}}, 25.0, false},
        NoiseCase{"quiet_floor", {{Kind::kNoise, 6, 5}, {Kind::kTone, 60, 10}}, 25.0, false},
        NoiseCase{"hum", {{Kind::kHum, 100, 5}, {Kind::kTone, 1000, 10}}, 25.0, false},
        // Half a second of speech decides; before it, and before 3 s, it waits.
        NoiseCase{"too_little_speech_yet",
                  {{Kind::kNoise, 100, 5}, {Kind::kTone, 1000, 4}},
                  25.0,
                  std::nullopt},
        NoiseCase{"three_seconds_without_speech", {{Kind::kNoise, 100, 30}}, 25.0, false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
