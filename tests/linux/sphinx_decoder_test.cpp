// The decoder over the built lighting model: a spoken instruction gives its words, utterances on
// one decoder are independent of each other, and missing or broken model files fail with a
// readable error. Nothing ever reaches standard error.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "captured_stderr.h"
#include "pocketsphinx/decoder.h"
#include "spoken_audio.h"

namespace tavrel::transcriber::linux_backend {
namespace {

const std::filesystem::path kShareDir = TAVREL_TEST_SHARE_DIR;

using tavrel::test::stderrOf;

using tavrel::test::spoken;

// Feeds the open utterance in capture-sized pieces, as the live path does.
bool feedInCaptureBuffers(SphinxDecoder& decoder, const std::vector<std::int16_t>& audio) {
  for (std::size_t at = 0; at < audio.size(); at += 1024) {
    if (!decoder.processRaw(audio.data() + at, std::min<std::size_t>(1024, audio.size() - at))) {
      return false;
    }
  }
  return true;
}

struct Decoded {
  std::vector<std::string> partials;  // each distinct hypothesis while the audio came in
  std::string final;
};

Decoded decode(SphinxDecoder& decoder, const std::vector<std::int16_t>& audio) {
  Decoded result;
  EXPECT_TRUE(decoder.startUtterance());
  EXPECT_EQ(decoder.hypothesis(), "");
  for (std::size_t at = 0; at < audio.size(); at += 1024) {
    EXPECT_TRUE(
        decoder.processRaw(audio.data() + at, std::min<std::size_t>(1024, audio.size() - at)));
    const std::string partial = decoder.hypothesis();
    if (!partial.empty() && (result.partials.empty() || result.partials.back() != partial)) {
      result.partials.push_back(partial);
    }
  }
  EXPECT_TRUE(decoder.endUtterance());
  result.final = decoder.hypothesis();
  return result;
}

TEST(SphinxDecoder, SpokenInstructionGivesItsWords) {
  const auto instruction = spoken("channel five at fifty percent");
  const auto other = spoken("go to cue twelve");
  ASSERT_GT(instruction.size(), 16000u) << "espeak-ng and sox are needed";
  std::unique_ptr<SphinxDecoder> decoder;
  Decoded first, second, again;
  const std::string log = stderrOf([&] {
    std::string error;
    decoder = SphinxDecoder::create(sphinxModelPathsIn(kShareDir), &error);
    ASSERT_NE(decoder, nullptr) << error;
    first = decode(*decoder, instruction);
    second = decode(*decoder, other);
    again = decode(*decoder, instruction);
  });
  EXPECT_EQ(first.final, "channel five at fifty percent");
  EXPECT_FALSE(first.partials.empty());
  EXPECT_EQ(second.final, "go to cue twelve");
  // Nothing of an utterance carries into the next: the same audio decodes the same way.
  EXPECT_EQ(again.final, first.final);
  EXPECT_EQ(again.partials, first.partials);
  EXPECT_NEAR(decoder->secondsProcessed(), static_cast<double>(instruction.size()) / 16000.0,
              0.001);
  EXPECT_EQ(log, "");
}

std::vector<std::int16_t> quiet(double seconds) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 16000.0), 0);
}

std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> pieces) {
  std::vector<std::int16_t> audio;
  for (const auto& piece : pieces) audio.insert(audio.end(), piece.begin(), piece.end());
  return audio;
}

// A noise floor under the speech: noise removal is switched on for a broadband floor 15 dB below
// the speech, and not for digital silence or a floor 35 dB below; the next utterance starts
// without it and decodes as before.
TEST(SphinxDecoder, NoiseRemovalFollowsTheNoiseFloor) {
  const auto instruction = spoken("channel five at fifty percent");
  ASSERT_GT(instruction.size(), 16000u) << "espeak-ng and sox are needed";
  double sum = 0.0;
  std::size_t sounding = 0;
  for (std::int16_t x : instruction) {
    if (std::abs(x) < 64) continue;
    sum += static_cast<double>(x) * x;
    ++sounding;
  }
  const double speechRms = std::sqrt(sum / static_cast<double>(sounding));
  auto withFloor = [&](double belowDb) {
    std::vector<std::int16_t> audio = instruction;
    // Uniform white noise from a fixed seed; a uniform value in [-1, 1) has an RMS of 1/sqrt(3).
    const double amplitude = std::sqrt(3.0) * speechRms / std::pow(10.0, belowDb / 20.0);
    std::uint32_t state = 12345;
    for (std::int16_t& x : audio) {
      state = state * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(state >> 8) / 8388608.0 - 1.0) * amplitude;
      x = static_cast<std::int16_t>(std::clamp(std::lround(x + noise), -32768L, 32767L));
    }
    return audio;
  };
  struct Case {
    const char* name;
    std::vector<std::int16_t> audio;
    bool noiseRemoval;
  };
  const std::vector<Case> cases = {
      {"digital silence", instruction, false},
      {"floor 35 dB below", withFloor(35.0), false},
      {"floor 15 dB below", withFloor(15.0), true},
  };
  std::string error;
  auto decoder = SphinxDecoder::create(sphinxModelPathsIn(kShareDir), &error);
  ASSERT_NE(decoder, nullptr) << error;
  const std::string clean = decode(*decoder, instruction).final;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded noisy = decode(*decoder, c.audio);
    EXPECT_EQ(decoder->noiseRemoval(), c.noiseRemoval);
    EXPECT_FALSE(noisy.final.empty());
    EXPECT_EQ(decode(*decoder, instruction).final, clean);
    EXPECT_FALSE(decoder->noiseRemoval());
  }
}

// A steady floor of uniform white noise from a fixed seed at `rms`.
std::vector<std::int16_t> noiseFloor(double seconds, double rms, std::uint32_t seed = 777) {
  std::vector<std::int16_t> audio(static_cast<std::size_t>(seconds * 16000.0));
  const double amplitude = std::sqrt(3.0) * rms;
  for (std::int16_t& x : audio) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<std::int16_t>(
        std::lround((static_cast<double>(seed >> 8) / 8388608.0 - 1.0) * amplitude));
  }
  return audio;
}

// What the microphone hears before the words (digital silence, or a steady room floor about
// -50 dB of full scale) is not searched: alone it gives no words and no restart of the mean, and
// before an instruction it leaves the instruction's words as they are. Each utterance is heard as
// by a decoder just loaded, whatever the decoder heard before.
TEST(SphinxDecoder, TheQuietBeforeTheWordsIsNotHeard) {
  const auto instruction = spoken("fade channel nine out in three seconds");
  ASSERT_GT(instruction.size(), 16000u) << "espeak-ng and sox are needed";
  std::string error;
  auto fresh = [&] {
    auto decoder = SphinxDecoder::create(sphinxModelPathsIn(kShareDir), &error);
    EXPECT_NE(decoder, nullptr) << error;
    return decoder;
  };
  auto decoder = fresh();
  ASSERT_NE(decoder, nullptr);
  const Decoded alone = decode(*decoder, instruction);
  EXPECT_EQ(alone.final, "fade channel nine out in three seconds");
  struct Case {
    const char* name;
    std::vector<std::int16_t> before;
  };
  const std::vector<Case> cases = {
      {"three seconds of digital silence", quiet(3.0)},
      {"three seconds of a steady floor", noiseFloor(3.0, 100.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = fresh();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(decode(*first, c.before).final, "");
    EXPECT_EQ(first->restarts(), 0);
    EXPECT_EQ(decode(*first, joined({c.before, instruction})).final, alone.final);
  }
  // The same instruction on a decoder that has just heard a loud noise decodes as on a new one.
  auto used = fresh();
  ASSERT_NE(used, nullptr);
  decode(*used, noiseFloor(2.0, 3000.0));
  const Decoded afterNoise = decode(*used, instruction);
  const Decoded onNew = decode(*fresh(), instruction);
  EXPECT_EQ(afterNoise.partials, onNew.partials);
  EXPECT_EQ(afterNoise.final, onNew.final);
}

// The quiet that ends the audio live (1.25 s) lets the utterance settle before its end, so that
// ending it costs nothing; speech after a pause undoes the settling and is heard in full. Either
// way the words are those of decoding with settling switched off.
struct PauseCase {
  const char* name;
  std::function<std::vector<std::int16_t>()> audio;
  const char* words;
};

void PrintTo(const PauseCase& pause, std::ostream* out) {
  *out << pause.name;
}

class SphinxPauses : public ::testing::TestWithParam<PauseCase> {};

TEST_P(SphinxPauses, SettlingKeepsTheWords) {
  const auto audio = GetParam().audio();
  ASSERT_GT(audio.size(), 16000u) << "espeak-ng and sox are needed";
  auto settling = SphinxDecoder::create(sphinxModelPathsIn(kShareDir));
  ASSERT_NE(settling, nullptr);
  ASSERT_TRUE(settling->startUtterance());
  ASSERT_TRUE(feedInCaptureBuffers(*settling, audio));
  EXPECT_TRUE(settling->settled());
  const std::string beforeTheEnd = settling->hypothesis();
  ASSERT_TRUE(settling->endUtterance());
  EXPECT_FALSE(settling->settled());
  EXPECT_EQ(settling->hypothesis(), GetParam().words);
  EXPECT_EQ(beforeTheEnd, settling->hypothesis());

  tavrel::transcriber::linux_backend::SphinxTuning waiting;
  waiting.settledSeconds = -1.0;
  auto unsettled = SphinxDecoder::create(sphinxModelPathsIn(kShareDir), nullptr, waiting);
  ASSERT_NE(unsettled, nullptr);
  const Decoded reference = decode(*unsettled, audio);
  EXPECT_EQ(reference.final, GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Quiet, SphinxPauses,
    ::testing::Values(PauseCase{"QuietAfterTheWords",
                                [] {
                                  return joined({spoken("go to cue twelve"), quiet(1.25)});
                                },
                                "go to cue twelve"},
                      PauseCase{"PauseWithinTheInstruction",
                                [] {
                                  return joined({spoken("channel five"), quiet(0.8),
                                                 spoken("at fifty percent"), quiet(1.25)});
                                },
                                "channel five at fifty percent"}),
    [](const auto& param) { return std::string(param.param.name); });

// One instruction spoken without a pause settles once, in the quiet after its words, whatever the
// size of the pieces it comes in: the worker feeds a tenth of a second at a time, and the restart
// that the first half second of speech brings is speech, no pause. Each settling mid-speech would
// cost a whole decode of the utterance, and hold up the audio behind it.
TEST(SphinxDecoder, SpeechWithoutAPauseSettlesOnceAfterIt) {
  const auto speech = spoken("fade channels one through six to fifty percent over ten seconds");
  ASSERT_GT(speech.size(), 16000u) << "espeak-ng and sox are needed";
  const auto audio = joined({speech, quiet(1.25)});
  // Where the last word fades out: espeak-ng and spoken() end the audio with silence of their own.
  const auto loud = std::find_if(speech.rbegin(), speech.rend(),
                                 [](std::int16_t x) { return std::abs(x) > 500; });
  const auto wordsEnd = static_cast<std::size_t>(speech.rend() - loud);
  auto decoder = SphinxDecoder::create(sphinxModelPathsIn(kShareDir));
  ASSERT_NE(decoder, nullptr);
  for (const std::size_t piece : {std::size_t{1024}, std::size_t{1600}, std::size_t{3200}}) {
    SCOPED_TRACE(piece);
    ASSERT_TRUE(decoder->startUtterance());
    int settlesInSpeech = -1;
    for (std::size_t at = 0; at < audio.size(); at += piece) {
      ASSERT_TRUE(decoder->processRaw(audio.data() + at, std::min(piece, audio.size() - at)));
      if (at + piece >= wordsEnd && settlesInSpeech < 0) settlesInSpeech = decoder->settles();
    }
    EXPECT_GE(decoder->restarts(), 1);
    EXPECT_EQ(settlesInSpeech, 0);
    EXPECT_EQ(decoder->settles(), 1);
    EXPECT_TRUE(decoder->settled());
    ASSERT_TRUE(decoder->endUtterance());
    EXPECT_EQ(decoder->hypothesis(),
              "fade channels one through six to fifty percent over ten seconds");
  }
}

// Speech that keeps coming back after pauses settles only as often as the limit allows; the rest
// of the work waits for the end, and every word is still heard.
TEST(SphinxDecoder, SettlingStopsAtItsLimit) {
  const auto audio = joined({spoken("channel five"), quiet(0.8), spoken("at fifty"), quiet(0.8),
                             spoken("percent"), quiet(1.25)});
  ASSERT_GT(audio.size(), 16000u) << "espeak-ng and sox are needed";
  tavrel::transcriber::linux_backend::SphinxTuning tuning;
  tuning.settleLimit = 2;
  auto decoder = SphinxDecoder::create(sphinxModelPathsIn(kShareDir), nullptr, tuning);
  ASSERT_NE(decoder, nullptr);
  ASSERT_TRUE(decoder->startUtterance());
  ASSERT_TRUE(feedInCaptureBuffers(*decoder, audio));
  EXPECT_EQ(decoder->settles(), 2);
  EXPECT_FALSE(decoder->settled());
  ASSERT_TRUE(decoder->endUtterance());
  EXPECT_EQ(decoder->hypothesis(), "channel five at fifty percent");
  ASSERT_TRUE(decoder->startUtterance());
  EXPECT_EQ(decoder->settles(), 0);
}

// The final pass prefers what the lighting grammar accepts. Here a fixture grammar takes every
// sequence of the dictionary's words but those with "five" in them: it refuses the best
// hypothesis of the spoken instruction, and the final result is the first of the next best that
// it accepts, whether the utterance settled in the quiet after the words or ended before. The
// partial results are the decoder's own either way; with the choice switched off, or a grammar
// that accepts none of the hypotheses, the best one stands.
TEST(SphinxDecoder, TheGrammarChoosesAmongTheBestHypotheses) {
  const auto instruction = spoken("channel five at fifty percent");
  ASSERT_GT(instruction.size(), 16000u) << "espeak-ng and sox are needed";
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("sphinx_grammar_" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  auto grammarFile = [&](const std::string& name, const std::string& text) {
    const std::filesystem::path file = scratch / name;
    std::ofstream(file) << text;
    return file.string();
  };
  std::string words = "word: fiver";  // every word of the dictionary but "five"
  std::ifstream dictionary(kShareDir / kDictionaryFileName);
  for (std::string line; std::getline(dictionary, line);) {
    const std::string word = line.substr(0, line.find_first_of(" \t"));
    if (word != "five" && word.find('(') == std::string::npos) words += " | " + word;
  }
  const std::string withoutFive =
      grammarFile("without-five.grammar", "sentence: $word | $word $sentence\n" + words + "\n");
  const std::string acceptsNothingSaid = grammarFile("nothing.grammar", "sentence: zzz\n");

  auto decoderWith = [&](const std::string& grammar, SphinxTuning tuning = {}) {
    SphinxModelPaths paths = sphinxModelPathsIn(kShareDir);
    paths.manifest.clear();  // the fixtures are no files the build recorded
    paths.grammar = grammar;
    std::string error;
    auto decoder = SphinxDecoder::create(paths, &error, tuning);
    EXPECT_NE(decoder, nullptr) << error;
    return decoder;
  };
  auto real = decoderWith(sphinxModelPathsIn(kShareDir).grammar);
  ASSERT_NE(real, nullptr);
  const Decoded best = decode(*real, instruction);
  ASSERT_EQ(best.final, "channel five at fifty percent");

  // The utterance settles in the quiet after the words; without settling it is decoded at its end.
  const auto withQuiet = joined({instruction, quiet(1.25)});
  // The fixture refuses the words heard, so the accepted reading lies far down the list: the bound
  // on how far is lifted here, and kept in the cases below.
  SphinxTuning unbounded;
  unbounded.grammarScoreGap = 1e12;
  SphinxTuning unsettled = unbounded;
  unsettled.settledSeconds = -1.0;
  for (const SphinxTuning& tuning : {unbounded, unsettled}) {
    const bool settles = tuning.settledSeconds >= 0.0;
    SCOPED_TRACE(settles ? "settled" : "at the end");
    auto chooser = decoderWith(withoutFive, tuning);
    ASSERT_NE(chooser, nullptr);
    const Decoded chosen = decode(*chooser, withQuiet);
    // The reading chosen is one of the next best: the channel's number is another whose sound
    // is near "five" ("fourteen", "forty", "nine", ...), and "channel" may be heard as
    // "channels"; which reading it is depends on the acoustic scores.
    EXPECT_TRUE(chosen.final.starts_with("channel") && chosen.final.ends_with(" at fifty percent"))
        << chosen.final;
    EXPECT_EQ(chosen.final.find("five"), std::string::npos) << chosen.final;
    auto reference = decoderWith(sphinxModelPathsIn(kShareDir).grammar, tuning);
    ASSERT_NE(reference, nullptr);
    const Decoded plain = decode(*reference, withQuiet);
    EXPECT_EQ(plain.final, best.final);
    // A settled result is the final one, and is the last partial result from then on.
    std::vector<std::string> partials = plain.partials;
    if (settles) partials.push_back(chosen.final);
    EXPECT_EQ(chosen.partials, partials);
  }

  SphinxTuning noChoice;
  noChoice.grammarCandidates = 0;
  const struct {
    const char* name;
    std::unique_ptr<SphinxDecoder> decoder;
  } standing[] = {{"choice switched off", decoderWith(withoutFive, noChoice)},
                  {"accepted reading too far below the best", decoderWith(withoutFive)},
                  {"no hypothesis accepted", decoderWith(acceptsNothingSaid)}};
  for (const auto& c : standing) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.decoder, nullptr);
    EXPECT_EQ(decode(*c.decoder, instruction).final, best.final);
  }
  std::filesystem::remove_all(scratch);
}

// The final pass weighs the model's cepstral mean against the utterance's with a weight of its
// own: whatever that weight, the partial results, which the pass that follows the speech gives,
// stay as they were.
TEST(SphinxDecoder, TheFinalPassWeighsTheMeanOnItsOwn) {
  const auto instruction = spoken("channel five at fifty percent");
  ASSERT_GT(instruction.size(), 16000u) << "espeak-ng and sox are needed";
  SphinxTuning tuning;
  tuning.settledSeconds = -1.0;  // no settled result among the partial ones
  Decoded reference;
  for (const double finalPrior : {tuning.finalPriorFrames, 0.0, 1000.0}) {
    SCOPED_TRACE(finalPrior);
    SphinxTuning weighed = tuning;
    weighed.finalPriorFrames = finalPrior;
    std::string error;
    auto decoder = SphinxDecoder::create(sphinxModelPathsIn(kShareDir), &error, weighed);
    ASSERT_NE(decoder, nullptr) << error;
    const Decoded decoded = decode(*decoder, instruction);
    if (finalPrior == tuning.finalPriorFrames) {
      reference = decoded;
      EXPECT_EQ(decoded.final, "channel five at fifty percent");
      EXPECT_FALSE(decoded.partials.empty());
    } else {
      EXPECT_EQ(decoded.partials, reference.partials);
    }
  }
}

// The pass that follows the speech loads a dictionary of its own, and the final pass the whole
// one: with "twelve" left out of the live pass's dictionary, no partial result holds it, and the
// final result still does.
TEST(SphinxDecoder, ThePartialResultsComeFromTheirOwnDictionary) {
  const auto instruction = spoken("go to cue twelve");
  ASSERT_GT(instruction.size(), 16000u) << "espeak-ng and sox are needed";
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("sphinx_live_dict_" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  SphinxModelPaths paths = sphinxModelPathsIn(kShareDir);
  paths.manifest.clear();  // the fixture is no file the build recorded
  paths.liveDictionary = (scratch / "without-twelve.dict").string();
  {
    std::ifstream built(kShareDir / kLiveDictionaryFileName);
    std::ofstream without(paths.liveDictionary);
    for (std::string line; std::getline(built, line);) {
      if (!line.starts_with("twelve ") && !line.starts_with("twelve(")) without << line << "\n";
    }
  }
  SphinxTuning tuning;
  tuning.settledSeconds = -1.0;  // no settled result among the partial ones
  std::string error;
  auto decoder = SphinxDecoder::create(paths, &error, tuning);
  ASSERT_NE(decoder, nullptr) << error;
  const Decoded decoded = decode(*decoder, instruction);
  EXPECT_FALSE(decoded.partials.empty());
  for (const std::string& partial : decoded.partials) {
    EXPECT_EQ(partial.find("twelve"), std::string::npos) << partial;
  }
  EXPECT_EQ(decoded.final, "go to cue twelve");
  std::filesystem::remove_all(scratch);
}

TEST(SphinxDecoder, CallsOutsideAnUtteranceAreRefused) {
  auto decoder = SphinxDecoder::create(sphinxModelPathsIn(kShareDir));
  ASSERT_NE(decoder, nullptr);
  const std::int16_t samples[4] = {};
  EXPECT_FALSE(decoder->processRaw(samples, 4));
  EXPECT_FALSE(decoder->endUtterance());
  EXPECT_TRUE(decoder->startUtterance());
  EXPECT_TRUE(decoder->inUtterance());
  EXPECT_TRUE(decoder->endUtterance());
  EXPECT_FALSE(decoder->inUtterance());
  EXPECT_EQ(decoder->hypothesis(), "");
}

struct BrokenModelCase {
  const char* name;
  std::function<SphinxModelPaths(const std::filesystem::path& scratch)> paths;
  const char* errorMentions;  // a part of the error text
  bool readable;              // what the cheap check reports
};

class SphinxBrokenModels : public ::testing::TestWithParam<BrokenModelCase> {};

TEST_P(SphinxBrokenModels, CreateFailsWithAReadableErrorAndStaysQuiet) {
  const auto& c = GetParam();
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("sphinx_broken_" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  const SphinxModelPaths paths = c.paths(scratch);

  std::string checkError;
  EXPECT_EQ(modelFilesReadable(paths, &checkError), c.readable);
  std::unique_ptr<SphinxDecoder> decoder;
  std::string error;
  const std::string log = stderrOf([&] { decoder = SphinxDecoder::create(paths, &error); });
  EXPECT_EQ(decoder, nullptr);
  EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
  if (!c.readable) {
    EXPECT_EQ(checkError, error);
  }
  EXPECT_EQ(log, "");
  std::filesystem::remove_all(scratch);
}

SphinxModelPaths built() {
  return sphinxModelPathsIn(kShareDir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SphinxBrokenModels,
    ::testing::Values(BrokenModelCase{"missing_acoustic_model",
                                      [](const auto& scratch) {
                                        auto p = built();
                                        p.acousticModel = (scratch / "no-such-model").string();
                                        return p;
                                      },
                                      "no-such-model/mdef", false},
                      BrokenModelCase{"missing_language_model",
                                      [](const auto& scratch) {
                                        auto p = built();
                                        p.languageModel = (scratch / "lighting.lm.bin").string();
                                        return p;
                                      },
                                      "Language model is missing or unreadable", false},
                      BrokenModelCase{"missing_dictionary",
                                      [](const auto&) {
                                        auto p = sphinxModelPathsIn("/nonexistent/share");
                                        p.languageModel = built().languageModel;
                                        return p;
                                      },
                                      "/nonexistent/share/lighting.dict", false},
                      BrokenModelCase{"missing_live_dictionary",
                                      [](const auto& scratch) {
                                        auto p = built();
                                        p.liveDictionary =
                                            (scratch / "lighting.live.dict").string();
                                        return p;
                                      },
                                      "Pronunciation dictionary is missing or unreadable", false},
                      BrokenModelCase{"missing_grammar",
                                      [](const auto& scratch) {
                                        auto p = built();
                                        p.grammar = (scratch / "lighting.grammar").string();
                                        return p;
                                      },
                                      "Lighting grammar is missing or unreadable", false},
                      // Without a manifest to catch it: the grammar's own fault is named.
                      BrokenModelCase{"malformed_grammar",
                                      [](const auto& scratch) {
                                        auto p = built();
                                        p.manifest.clear();
                                        p.grammar = (scratch / "lighting.grammar").string();
                                        std::ofstream(p.grammar) << "sentence: go $nowhere\n";
                                        return p;
                                      },
                                      "Lighting grammar is malformed: ", true},
                      BrokenModelCase{"missing_manifest",
                                      [](const auto& scratch) {
                                        auto p = built();
                                        p.manifest = (scratch / "models.manifest").string();
                                        return p;
                                      },
                                      "Model manifest is missing or unreadable", false},
                      // Models without a manifest, as made elsewhere: the library itself
                      // refuses this one.
                      BrokenModelCase{"garbled_language_model",
                                      [](const auto& scratch) {
                                        auto p = built();
                                        p.manifest.clear();
                                        p.languageModel = (scratch / "garbled.lm").string();
                                        std::ofstream(p.languageModel)
                                            << "this is no language model\n";
                                        return p;
                                      },
                                      "could not load its models", true}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
