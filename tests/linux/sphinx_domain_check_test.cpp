// The final pass's check that an utterance is a lighting instruction at all, on real speech:
// ordinary sentences that the lighting words alone turn into instructions come out as no sentence
// of the lighting grammar, while instructions keep their words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <pocketsphinx.h>

#include "captured_stderr.h"
#include "pocketsphinx/decoder.h"
#include "pocketsphinx/library.h"
#include "pocketsphinx/lighting_grammar.h"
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

// The general search has beams and limits of its own. The library reads a word search's settings
// from the decoder's configuration when it makes the search, and some of them (whether the search
// has its second pass) change what the acoustic model keeps for every search of the decoder: the
// settings are put back once the search is made, and a setting that is not the search's own
// alone, or a beam that the library's pruning would divide by zero with, is refused before the
// library sees it.
TEST(SphinxLibrary, AWordSearchTakesItsOwnSettingsAndPutsThemBack) {
  const SphinxModelPaths paths = sphinxModelPathsIn(kShareDir);
  ps_decoder_t* decoder = nullptr;
  const std::string log = tavrel::test::stderrOf([&] {
    sphinx_library::silenceLog();
    const auto config = sphinx_library::parseArguments(
        {"-hmm", paths.acousticModel, "-lm", paths.languageModel, "-dict", paths.dictionary});
    ASSERT_TRUE(config && *config != nullptr);
    const auto made = sphinx_library::init(*config);
    cmd_ln_free_r(*config);
    ASSERT_TRUE(made && *made != nullptr);
    decoder = *made;
  });
  ASSERT_NE(decoder, nullptr);
  cmd_ln_t* config = ps_get_config(decoder);
  const double beam = cmd_ln_float_r(config, "-beam");
  const long maxhmmpf = cmd_ln_int_r(config, "-maxhmmpf");
  const long fwdflat = cmd_ln_int_r(config, "-fwdflat");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> settings;
    bool added;
  };
  const Case cases[] = {
      {"own", {{"-beam", 1e-20}, {"-maxhmmpf", 500}, {"-beam", 1e-30}}, true},
      {"second-pass", {{"-beam", 1e-20}, {"-fwdflat", 0}}, false},
      {"unknown", {{"-no-such-setting", 1}}, false},
      {"wide-beam", {{"-beam", 1e-10}}, false},
  };
  for (const Case& c : cases) {
    const auto added =
        sphinx_library::addWordSearch(decoder, c.name, paths.languageModel, c.settings);
    ASSERT_TRUE(added.has_value()) << c.name;
    EXPECT_EQ(*added >= 0, c.added) << c.name;
    EXPECT_EQ(ps_set_search(decoder, c.name) >= 0, c.added) << c.name;
    EXPECT_EQ(cmd_ln_float_r(config, "-beam"), beam) << c.name;
    EXPECT_EQ(cmd_ln_int_r(config, "-maxhmmpf"), maxhmmpf) << c.name;
    EXPECT_EQ(cmd_ln_int_r(config, "-fwdflat"), fwdflat) << c.name;
  }
  sphinx_library::free(decoder);
  EXPECT_EQ(log, "");
}

// In the decoder: narrow settings of the general search change what it makes of the speech and
// nothing of what the lighting search makes of it, in the utterance that first needs the general
// model and in a longer one after it (longer than the acoustic model's first buffer of frames,
// which a search without the second pass would have stopped from growing); a setting that is not
// the general search's own leaves the check without the general model, and the lighting words
// stand as when the library refuses that model.
TEST(SphinxDomainCheck, TheGeneralSearchsOwnSettingsReachItAlone) {
  struct Heard {
    std::vector<std::string> finals;
    std::vector<SphinxDomainCheck::Review> reviews;
  };
  const std::vector<std::pair<std::string, double>> narrow = {
      {"-beam", 1e-20}, {"-pbeam", 1e-20}, {"-wbeam", 1e-5}};
  const std::vector<std::pair<std::string, double>> notItsOwn = {{"-fwdflat", 0}};
  Heard usual, narrowed, refused;
  const std::string log = tavrel::test::stderrOf([&] {
    const std::vector<std::vector<std::int16_t>> audio = {
        tavrel::test::spoken("go to cue seven"),
        tavrel::test::spoken("fade channels one through six to fifty percent over ten seconds")};
    ASSERT_GT(audio[1].size(), 3 * 16000u) << "espeak-ng and sox are needed";
    for (auto [settings, heard] : {std::pair{std::vector<std::pair<std::string, double>>{}, &usual},
                                   std::pair{narrow, &narrowed}, std::pair{notItsOwn, &refused}}) {
      SphinxTuning tuning;
      tuning.domainJudge.framesPerPhoneFrom = 1.0;  // every utterance asks the general model
      tuning.generalSearchSettings = settings;
      std::string error;
      auto decoder = SphinxDecoder::create(sphinxModelPathsIn(kShareDir), &error, tuning);
      ASSERT_NE(decoder, nullptr) << error;
      for (const auto& utterance : audio) {
        heard->finals.push_back(finalOf(*decoder, utterance));
        heard->reviews.push_back(decoder->domainReview());
      }
    }
  });
  ASSERT_EQ(usual.reviews.size(), 2u);
  ASSERT_EQ(narrowed.reviews.size(), 2u);
  ASSERT_EQ(refused.reviews.size(), 2u);
  bool generalDiffers = false;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& u = usual.reviews[i];
    const auto& n = narrowed.reviews[i];
    EXPECT_EQ(n.lightingWords, u.lightingWords) << i;
    EXPECT_EQ(n.scores.lighting, u.scores.lighting) << i;
    EXPECT_EQ(n.scores.posterior, u.scores.posterior) << i;
    EXPECT_EQ(refused.reviews[i].scores.lighting, u.scores.lighting) << i;
    ASSERT_TRUE(u.scores.general && n.scores.general) << i;
    generalDiffers = generalDiffers || *n.scores.general != *u.scores.general;
    EXPECT_EQ(usual.finals[i], u.generalWords) << i;
    EXPECT_FALSE(refused.reviews[i].scores.general.has_value()) << i;
    EXPECT_EQ(refused.finals[i], u.lightingWords) << i;
  }
  EXPECT_TRUE(generalDiffers);
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
