// The test speech itself: festival's voices speaking many lines in one process must give the
// samples that a process per line gives, or every figure the word error rate tool prints for
// them would move without a change of the recogniser.
#include "spoken_audio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::test {
namespace {

class FestivalBatch : public ::testing::TestWithParam<const char*> {};

TEST_P(FestivalBatch, SpeaksEachLineAsAProcessOfItsOwnDoes) {
  // Two lines of different lengths, and one repeated: an utterance must not carry anything over
  // into the next.
  const std::vector<std::string> texts = {"go to cue twelve", "channel 5 at 50 percent",
                                          "go to cue twelve"};
  const auto batch = speakFestivalAll(texts, GetParam(), 1.0);
  ASSERT_EQ(batch.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::vector<std::int16_t> alone;
    ASSERT_TRUE(speakFestival(texts[i], GetParam(), 1.0, "", &alone)) << texts[i];
    EXPECT_EQ(batch[i], alone) << texts[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Voices, FestivalBatch,
                         ::testing::Values("kal_diphone", "ked_diphone", "cmu_us_slt_arctic_hts"));

TEST(FestivalBatchFailures, AVoiceFestivalLacksGivesNothingForEveryLine) {
  const auto batch = speakFestivalAll({"go to cue one", "blackout"}, "no_such_voice", 1.0);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_TRUE(batch[0].empty());
  EXPECT_TRUE(batch[1].empty());
}

}  // namespace
}  // namespace tavrel::test
