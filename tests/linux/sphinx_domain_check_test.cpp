// The final pass's check that an utterance is a lighting instruction at all, on real speech:
// ordinary sentences that the lighting words alone turn into instructions come out as no sentence
// of the lighting grammar, while instructions keep their words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "captured_stderr.h"
#include "lighting_grammar.h"
#include "sphinx_decoder.h"
#include "spoken_audio.h"

namespace tavrel::transcriber::linux_backend {
namespace {

const std::filesystem::path kShareDir = TAVREL_TEST_SHARE_DIR;

std::string finalOf(SphinxDecoder& decoder, const std::vector<std::int16_t>& audio) {
  EXPECT_TRUE(decoder.startUtterance());
  for (std::size_t at = 0; at < audio.size(); at += 1024) {
    EXPECT_TRUE(
        decoder.processRaw(audio.data() + at, std::min<std::size_t>(1024, audio.size() - at)));
  }
  EXPECT_TRUE(decoder.endUtterance());
  return decoder.hypothesis();
}

// Ordinary sentences that the lighting words alone turn into sentences of the lighting grammar
// ("let's at eight", "par one sweep", "please works lights at four"), in espeak-ng's voice.
const char* const kOrdinary[] = {"what time is it", "how was your weekend",
                                 "please remember to lock the door"};
const char* const kInstructions[] = {"go to cue seven", "record cue twelve",
                                     "channel fifty five at thirty percent"};

TEST(SphinxDomainCheck, OrdinarySpeechIsNoInstruction) {
  std::ifstream file(kShareDir / kGrammarFileName, std::ios::binary);
  const auto grammar = LightingGrammar::parse(
      std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(grammar.has_value());
  std::unique_ptr<SphinxDecoder> checked;
  std::unique_ptr<SphinxDecoder> unchecked;
  std::vector<std::string> lightingWords, finals, instructionFinals;
  const std::string log = tavrel::test::stderrOf([&] {
    std::string error;
    checked = SphinxDecoder::create(sphinxModelPathsIn(kShareDir), &error);
    ASSERT_NE(checked, nullptr) << error;
    SphinxTuning off;
    off.domainCheck = false;
    unchecked = SphinxDecoder::create(sphinxModelPathsIn(kShareDir), &error, off);
    ASSERT_NE(unchecked, nullptr) << error;
    for (const char* sentence : kOrdinary) {
      const auto audio = tavrel::test::spoken(sentence);
      ASSERT_GT(audio.size(), 16000u) << "espeak-ng and sox are needed";
      lightingWords.push_back(finalOf(*unchecked, audio));
      finals.push_back(finalOf(*checked, audio));
    }
    for (const char* instruction : kInstructions) {
      instructionFinals.push_back(finalOf(*checked, tavrel::test::spoken(instruction)));
    }
  });
  ASSERT_EQ(finals.size(), std::size(kOrdinary));
  for (std::size_t i = 0; i < finals.size(); ++i) {
    // Checked, no sentence of the lighting grammar comes out: the general model's words, or the
    // lighting words where the grammar refuses them, as no host could act on them either.
    EXPECT_FALSE(lightingWords[i].empty()) << kOrdinary[i];
    EXPECT_FALSE(finals[i].empty()) << kOrdinary[i];
    EXPECT_FALSE(grammar->accepts(finals[i])) << kOrdinary[i] << ": " << finals[i];
    EXPECT_EQ(checked->domainReview().scores.frames > 0, true);
  }
  ASSERT_EQ(instructionFinals.size(), std::size(kInstructions));
  for (std::size_t i = 0; i < instructionFinals.size(); ++i) {
    EXPECT_EQ(instructionFinals[i], kInstructions[i]);
  }
  EXPECT_EQ(log, "");
}

// What the judge weighs besides the scores reaches it from the real decode: the phones of the
// lighting words' pronunciations and the speech frames of the utterance. With a limit of one
// speech frame per phone every lighting reading is too short, and the general model's words are
// what comes out.
TEST(SphinxDomainCheck, TooFewPhonesForTheSpeechGiveTheGeneralWords) {
  std::unique_ptr<SphinxDecoder> usual;
  std::unique_ptr<SphinxDecoder> strict;
  std::string usualFinal, strictFinal;
  SphinxDomainCheck::Review usualReview, strictReview;
  const std::string log = tavrel::test::stderrOf([&] {
    std::string error;
    usual = SphinxDecoder::create(sphinxModelPathsIn(kShareDir), &error);
    ASSERT_NE(usual, nullptr) << error;
    SphinxTuning tuning;
    tuning.domainJudge.framesPerPhoneFrom = 1.0;
    strict = SphinxDecoder::create(sphinxModelPathsIn(kShareDir), &error, tuning);
    ASSERT_NE(strict, nullptr) << error;
    const auto audio = tavrel::test::spoken("go to cue seven");
    ASSERT_GT(audio.size(), 16000u) << "espeak-ng and sox are needed";
    usualFinal = finalOf(*usual, audio);
    usualReview = usual->domainReview();
    strictFinal = finalOf(*strict, audio);
    strictReview = strict->domainReview();
  });
  EXPECT_EQ(usualFinal, "go to cue seven");
  // G OW, T UW, K Y UW, S EH V AH N: the first pronunciation of each word.
  EXPECT_EQ(usualReview.scores.lightingPhones, 12);
  EXPECT_GT(usualReview.scores.speechFrames, 12);
  EXPECT_LE(usualReview.scores.speechFrames, usualReview.scores.frames);
  ASSERT_TRUE(strictReview.scores.general.has_value());
  EXPECT_EQ(strictReview.lightingWords, "go to cue seven");
  EXPECT_EQ(strictFinal, strictReview.generalWords);
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
