// The judge of whether an utterance is a lighting instruction at all: which search it asks for
// next, and its verdict, from the scores alone.
#include "pocketsphinx/domain_judge.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavrel::transcriber::linux_backend {
namespace {

struct JudgeCase {
  const char* what;
  DomainScores scores;
  DomainVerdict verdict;
};

// 100 frames, so that a path-score difference of 100 is 1 per frame. The tuning: posterior from
// -30000, phone loop margin 8 per frame, general margin 0.
constexpr DomainJudgeTuning kTuning{-30000, 8.0, 0.0};
const JudgeCase kCases[] = {
    {"nothing heard", {0, -5000, -90000, std::nullopt, std::nullopt}, DomainVerdict::kLighting},
    {"a sure lighting path needs no phone loop",
     {100, -5000, -30000, std::nullopt, std::nullopt},
     DomainVerdict::kLighting},
    {"a doubtful lighting path asks for the phone loop",
     {100, -5000, -30001, std::nullopt, std::nullopt},
     DomainVerdict::kAskPhoneLoop},
    {"close to the phone loop: lighting",
     {100, -5000, -60000, -4200, std::nullopt},
     DomainVerdict::kLighting},
    {"far below the phone loop asks for the general model",
     {100, -5000, -60000, -4199, std::nullopt},
     DomainVerdict::kAskGeneral},
    {"the general path better: general words",
     {100, -5000, -60000, -3000, -4990},
     DomainVerdict::kGeneral},
    {"the general path as good: general words",
     {100, -5000, -60000, -3000, -5000},
     DomainVerdict::kGeneral},
    {"the general path worse: lighting after all",
     {100, -5000, -60000, -3000, -5001},
     DomainVerdict::kLighting},
    {"a general path for a sure lighting path changes nothing",
     {100, -5000, -100, -3000, -1000},
     DomainVerdict::kLighting},
};

TEST(DomainJudge, VerdictFollowsTheScores) {
  for (const JudgeCase& c : kCases) {
    EXPECT_EQ(judgeDomain(c.scores, kTuning), c.verdict) << c.what;
  }
}

TEST(DomainJudge, MarginsArePerFrame) {
  // The same difference in path score weighs less over a longer utterance.
  DomainScores scores{100, -5000, -60000, -4000, std::nullopt};
  EXPECT_EQ(judgeDomain(scores, kTuning), DomainVerdict::kAskGeneral);
  scores.frames = 200;
  EXPECT_EQ(judgeDomain(scores, kTuning), DomainVerdict::kLighting);
}

// Lighting words far too short for the speech they were heard in ("release" for "i am running
// late") are no reading of it, however sure their scores: the general model's words are given.
// 10 phones; the tuning's limit of 20 speech frames per phone makes 200 speech frames the edge.
TEST(DomainJudge, FewPhonesOverLongSpeechAreOrdinarySpeech) {
  struct Case {
    const char* what;
    int speechFrames;
    int lightingPhones;
    std::optional<int> general;
    DomainVerdict verdict;
  };
  const Case cases[] = {
      {"just below the edge: a sure lighting path stands", 199, 10, std::nullopt,
       DomainVerdict::kLighting},
      {"at the edge: the general model is asked", 200, 10, std::nullopt,
       DomainVerdict::kAskGeneral},
      {"its words, even where they score worse", 200, 10, -900000, DomainVerdict::kGeneral},
      {"no pronunciation known: the scores alone decide", 400, 0, std::nullopt,
       DomainVerdict::kLighting},
  };
  DomainJudgeTuning tuning = kTuning;
  tuning.framesPerPhoneFrom = 20.0;
  for (const Case& c : cases) {
    // A sure lighting path: the posterior alone would let it stand.
    DomainScores scores{300, -5000, -100, -9000, c.general};
    scores.speechFrames = c.speechFrames;
    scores.lightingPhones = c.lightingPhones;
    EXPECT_EQ(judgeDomain(scores, tuning), c.verdict) << c.what;
  }
  tuning.framesPerPhoneFrom = 0.0;
  DomainScores scores{300, -5000, -100, std::nullopt, std::nullopt};
  scores.speechFrames = 1000;
  scores.lightingPhones = 1;
  EXPECT_EQ(judgeDomain(scores, tuning), DomainVerdict::kLighting) << "the rule switched off";
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
