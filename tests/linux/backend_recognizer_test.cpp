// The offline recogniser's adapter: what reaches the result handler, and when, over a scripted
// decoder; and the real decoder on one short spoken instruction.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend_recognizer_support.h"
#include "linux_platform.h"
#include "messages.h"
#include "pocketsphinx/resampler.h"
#include "refusable_openssl_memory.h"
#include "written_form.h"

// The capture engine keeps libpulse to itself: nothing that includes the platform sees it.
#ifdef PA_API_VERSION
#error "the libpulse headers reach includers of the Linux platform"
#endif

namespace tavrel::transcriber::linux_backend {
namespace {

using testing::CountingDecoder;
using testing::DecoderPace;
using testing::Gate;
using testing::gatedLoader;
using testing::LoaderScript;
using testing::ResultLog;
using testing::ToneBuffer;

// One request and its task over a loader that waits at the gate; at the end the task is dropped
// and the loader let through, so that nothing outlives the test.
struct Recognition {
  explicit Recognition(LoaderScript script = {}, bool partials = true, DecoderPace pace = {},
                       std::chrono::milliseconds finalBudget = kFinalResultBudget) {
    request->setShouldReportPartialResults(partials);
    OfflineSpeechRecognizer recognizer(gatedLoader(gate, std::move(script), std::move(pace)),
                                       finalBudget);
    task = recognizer.recognitionTaskWithRequest(request, log.handler());
  }
  ~Recognition() {
    task.reset();
    gate->open();
    gate->waitLoaded();
  }
  void append(int buffers, double rate = 16000.0) {
    ToneBuffer tone(rate);
    for (int i = 0; i < buffers; ++i) request->appendAudioPCMBuffer(tone.buffer());
  }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  ResultLog log;
  std::shared_ptr<BufferRecognitionRequest> request = std::make_shared<BufferRecognitionRequest>();
  std::shared_ptr<platform::RecognitionTask> task;
};

TEST(RecognizerTest, AudioFromBeforeTheLoadIsKeptAndTheFinalCoversAllOfIt) {
  Recognition r;
  r.append(50);  // 3.2 s while the decoder is still loading
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(r.log.entries().empty());
  r.gate->open();
  r.append(25);
  r.request->endAudio();
  ASSERT_TRUE(r.log.waitForOutcome());

  const std::vector<std::string> entries = r.log.entries();
  EXPECT_EQ(entries.back(), "final:samples=" + std::to_string(75 * 1024));
  // Partials come only when the hypothesis changes, and each says more than the one before.
  ASSERT_GE(entries.size(), 2u);
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    EXPECT_EQ(entries[i].rfind("partial:word", 0), 0u) << entries[i];
    if (i > 0) {
      EXPECT_GT(entries[i].size(), entries[i - 1].size()) << entries[i];
    }
  }
}

TEST(RecognizerTest, WithoutPartialResultsOnlyTheFinalArrives) {
  Recognition r({}, false);
  r.gate->open();
  r.append(20);
  r.request->endAudio();
  ASSERT_TRUE(r.log.waitForOutcome());
  EXPECT_EQ(r.log.entries(), (std::vector<std::string>{"final:samples=20480"}));
}

TEST(RecognizerTest, CaptureAtAnotherRateIsConvertedBeforeDecoding) {
  Recognition r({}, false);
  r.gate->open();
  r.append(94, 48000.0);  // about 2 s
  r.request->endAudio();
  ASSERT_TRUE(r.log.waitForOutcome());
  const std::vector<std::string> entries = r.log.entries();
  ASSERT_EQ(entries.size(), 1u);
  const double samples = std::stod(entries[0].substr(std::string("final:samples=").size()));
  EXPECT_NEAR(samples, 94.0 * 1024 / 3, 64);
}

TEST(RecognizerTest, FailuresReachTheHandlerOnceWithTheirDescription) {
  struct Case {
    const char* name;
    LoaderScript script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"model does not load", {"The models are broken", {}}, "error:The models are broken"},
      {"model does not load and says nothing",
       {"", {}, true},
       "error:Speech recognition is unavailable"},
      {"utterance will not start",
       {"", {true, 0}},
       "error:The speech recogniser could not start listening"},
      {"decoding fails", {"", {false, 2048}}, "error:The speech recogniser failed while decoding"},
      {"the last pass fails",
       {"", {false, 0, true}},
       "error:The speech recogniser failed to finish the utterance"},
      // A model checked only when first needed turns out damaged: as when the load finds it so.
      {"decoding finds a model damaged",
       {"", {false, 2048, false, true}},
       "error:Speech recognition is unavailable"},
      {"the last pass finds a model damaged",
       {"", {false, 0, true, true}},
       "error:Speech recognition is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recognition r(c.script);
    r.append(4);
    r.request->endAudio();
    r.gate->open();
    ASSERT_TRUE(r.log.waitForOutcome());
    r.task.reset();
    EXPECT_EQ(r.log.entries().back(), c.expected);
    for (const std::string& entry : r.log.entries()) {
      if (entry != c.expected) {
        EXPECT_EQ(entry.rfind("partial:", 0), 0u) << entry;
      }
    }
  }
}

TEST(RecognizerTest, CancelWhileLoadingReturnsAtOnceAndNothingArrivesAfterIt) {
  Recognition r;
  r.append(10);
  r.request->endAudio();
  const auto before = std::chrono::steady_clock::now();
  r.task->cancel();
  r.task.reset();  // returns without waiting for the load
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  r.gate->open();
  r.gate->waitLoaded();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(r.log.entries().empty());
}

TEST(RecognizerTest, NothingArrivesOnceTheTaskIsDroppedMidStream) {
  Recognition r;
  r.gate->open();
  r.append(30);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  r.task.reset();
  const std::size_t seen = r.log.entries().size();
  r.append(30);
  r.request->endAudio();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(r.log.entries().size(), seen);
}

// A last pass or a backlog that would outlast the wait for the final result: the best hypothesis
// so far becomes the final one at the end of the budget, the late result never arrives, and
// dropping the task does not wait for the decoder.
TEST(RecognizerTest, ASlowEndGivesTheBestHypothesisSoFarAsTheFinalInTime) {
  struct Case {
    const char* name;
    bool holdLastPass;
    std::chrono::milliseconds processDelay;
    bool partials;
  };
  const std::vector<Case> cases = {
      {"last pass outlasts the budget", true, std::chrono::milliseconds(0), true},
      {"same without partial results", true, std::chrono::milliseconds(0), false},
      {"backlog outlasts the budget", false, std::chrono::milliseconds(40), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lastPass = std::make_shared<Gate>();
    DecoderPace pace;
    if (c.holdLastPass) pace.endUtteranceGate = lastPass;
    pace.processDelay = c.processDelay;
    Recognition r({}, c.partials, pace, std::chrono::milliseconds(200));
    r.gate->open();
    r.append(c.holdLastPass ? 20 : 100);
    if (!c.holdLastPass) {
      // Let a few slices through before the end, so that there is a hypothesis to give.
      while (r.log.entries().empty() && c.partials) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    r.request->endAudio();
    ASSERT_TRUE(r.log.waitForOutcome());
    const std::vector<std::string> entries = r.log.entries();
    // The decoder's own final names the sample count; the one given in time is words.
    EXPECT_EQ(entries.back().rfind("final:word", 0), 0u) << entries.back();
    if (c.holdLastPass) {
      EXPECT_EQ(entries.back(), "final:word word word word word word");
    }
    r.task.reset();  // returns while the decoder is still busy
    lastPass->open();
    if (c.holdLastPass) lastPass->waitLoaded();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.log.entries(), entries);
  }
}

// A decoder call already under way when the audio ends and outlasting the budget (the final pass
// of a long utterance that settled in the quiet, on a busy machine): the best hypothesis so far is
// the final one at the end of the budget all the same, not only once the call has returned.
TEST(RecognizerTest, ACallUnderWayAtTheEndGivesTheBestHypothesisSoFarInTime) {
  auto held = std::make_shared<Gate>();
  DecoderPace pace;
  pace.heldCallGate = held;
  pace.heldCallEntered = std::make_shared<Gate>();
  pace.heldCallAt = 16000;  // four words heard before it
  const auto entered = pace.heldCallEntered;
  Recognition r({}, true, pace, std::chrono::milliseconds(200));
  r.gate->open();
  r.append(20);
  entered->pass();
  r.request->endAudio();
  const bool given = r.log.waitForOutcome(std::chrono::seconds(10));
  const std::vector<std::string> entries = r.log.entries();
  held->open();
  held->waitLoaded();
  ASSERT_TRUE(given);
  EXPECT_EQ(entries.back(), "final:word word word word");
  r.task.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(r.log.entries(), entries);
}

// Within the budget the decoder's own final arrives, however late in it.
TEST(RecognizerTest, ALastPassWithinTheBudgetGivesTheDecodersFinal) {
  auto lastPass = std::make_shared<Gate>();
  DecoderPace pace;
  pace.endUtteranceGate = lastPass;
  Recognition r({}, true, pace, std::chrono::seconds(30));
  r.gate->open();
  r.append(20);
  r.request->endAudio();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lastPass->open();
  ASSERT_TRUE(r.log.waitForOutcome());
  EXPECT_EQ(r.log.entries().back(), "final:samples=20480");
}

// Says "go to cue twelve" while it listens and "channel two hundred and twelve at fifty percent"
// once the utterance has ended; its last pass waits at a gate when given one.
class NumberWordsDecoder final : public UtteranceDecoder {
 public:
  explicit NumberWordsDecoder(std::shared_ptr<Gate> lastPass) : lastPass_(std::move(lastPass)) {}
  bool startUtterance() override { return true; }
  bool processRaw(const std::int16_t*, std::size_t count) override {
    heard_ = heard_ || count > 0;
    return true;
  }
  std::string hypothesis() override {
    if (ended_) return "channel two hundred and twelve at fifty percent";
    return heard_ ? "go to cue twelve" : "";
  }
  bool endUtterance() override {
    if (lastPass_) {
      lastPass_->pass();
      lastPass_->markLoaded();
    }
    ended_ = true;
    return true;
  }

 private:
  std::shared_ptr<Gate> lastPass_;
  bool heard_ = false;
  bool ended_ = false;
};

// The host receives numbers in digits and "%", in partials, in the decoder's final and in the one
// given at the end of the budget.
TEST(RecognizerTest, ResultsArriveInTheirWrittenForm) {
  struct Case {
    const char* name;
    bool holdLastPass;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"decoder's final", false, {"partial:go to cue 12", "final:channel 212 at 50%"}},
      {"final at the end of the budget", true, {"partial:go to cue 12", "final:go to cue 12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lastPass = c.holdLastPass ? std::make_shared<Gate>() : nullptr;
    auto request = std::make_shared<BufferRecognitionRequest>();
    request->setShouldReportPartialResults(true);
    OfflineSpeechRecognizer recognizer(
        [lastPass](std::string*) { return std::make_unique<NumberWordsDecoder>(lastPass); },
        std::chrono::milliseconds(c.holdLastPass ? 200 : 30000));
    ResultLog log;
    auto task = recognizer.recognitionTaskWithRequest(request, log.handler());
    ToneBuffer tone(16000.0);
    for (int i = 0; i < 10; ++i) request->appendAudioPCMBuffer(tone.buffer());
    request->endAudio();
    ASSERT_TRUE(log.waitForOutcome());
    EXPECT_EQ(log.entries(), c.expected);
    task.reset();
    if (lastPass) {
      lastPass->open();
      lastPass->waitLoaded();
    }
  }
}

TEST(OfflineSpeechFrameworkTest, OffersEnglishRecognisersOnlyWhileTheModelsCanBeRead) {
  bool readable = true;
  OfflineSpeechFramework framework([&] { return readable; }, nullptr);
  EXPECT_EQ(framework.recognitionUnavailableReason(), platform::ErrorReason::recognizerUnavailable);
  for (const char* locale : {"en_GB", "en_US", "en-GB", "en"}) {
    auto recognizer = framework.makeRecognizer(locale);
    ASSERT_NE(recognizer, nullptr) << locale;
    EXPECT_TRUE(recognizer->isAvailable());
  }
  for (const char* locale : {"fr_FR", "eng", ""}) {
    EXPECT_EQ(framework.makeRecognizer(locale), nullptr) << locale;
  }
  readable = false;
  EXPECT_EQ(framework.makeRecognizer("en_GB"), nullptr);
}

// The whole recogniser over pocketsphinx and the lighting model the build produced, on audio that
// espeak-ng speaks, fed as the capture feeds it: its final transcript is the written form of the
// one the decoder gives for the same audio in one piece, and partial results come before it.
// Skipped when the model has not been built or espeak-ng is missing.
TEST(SphinxRecognitionTest, TranscribesLikeTheDecoderFedInOnePiece) {
  const SphinxModelPaths paths = sphinxModelPathsIn(TAVREL_TEST_SHARE_DIR);
  if (!modelFilesReadable(paths)) GTEST_SKIP() << "the lighting model has not been built";
  const std::filesystem::path raw = std::filesystem::temp_directory_path() /
                                    ("tavrel-backend-test-" + std::to_string(::getpid()) + ".raw");
  const std::string command =
      "espeak-ng -v en-gb -s 160 --stdout 'go to cue twelve' | "
      "sox -q -t wav - -t raw -r 16000 -c 1 -e floating-point -b 32 '" +
      raw.string() + "' pad 0.3 0.5 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "espeak-ng or sox is missing";
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> samples;
  for (float s; in.read(reinterpret_cast<char*>(&s), sizeof s);) samples.push_back(s);
  std::filesystem::remove(raw);
  samples.resize(samples.size() - samples.size() % 1024);
  ASSERT_GT(samples.size(), 16000u);

  std::vector<std::int16_t> whole;
  auto converter = SphinxResampler::create(16000.0);
  converter->process(samples.data(), samples.size(), &whole);
  converter->flush(&whole);
  auto reference = SphinxDecoder::create(paths);
  ASSERT_NE(reference, nullptr);
  ASSERT_TRUE(reference->startUtterance());
  ASSERT_TRUE(reference->processRaw(whole.data(), whole.size()));
  ASSERT_TRUE(reference->endUtterance());
  const std::string expected = reference->hypothesis();
  EXPECT_FALSE(expected.empty());

  auto request = std::make_shared<BufferRecognitionRequest>();
  request->setShouldReportPartialResults(true);
  // All of it arrives at once: on a busy machine the backlog could outlast the usual budget.
  OfflineSpeechRecognizer recognizer(sphinxDecoderLoader(paths), std::chrono::seconds(60));
  ResultLog log;
  auto task = recognizer.recognitionTaskWithRequest(request, log.handler());
  for (std::size_t at = 0; at < samples.size(); at += 1024) {
    const float* channels[1] = {samples.data() + at};
    request->appendAudioPCMBuffer(CapturedBuffer(channels, 1024, 16000.0, 1));
  }
  request->endAudio();
  ASSERT_TRUE(log.waitForOutcome(std::chrono::seconds(60)));
  const std::vector<std::string> entries = log.entries();
  EXPECT_EQ(entries.back(), "final:" + writtenForm(expected));
  EXPECT_GE(entries.size(), 2u) << "no partial result before the final one";
}

// Memory that runs out while the load checks the models is the recogniser's want of memory, as
// the host reads it, never recognition unavailable as for damaged models.
TEST(SphinxRecognitionTest, ALoadWhoseDigestsGetNoMemoryIsTheRecognisersWantOfMemory) {
  const SphinxModelPaths paths = sphinxModelPathsIn(TAVREL_TEST_SHARE_DIR);
  if (!modelFilesReadable(paths)) GTEST_SKIP() << "the lighting model has not been built";
  ASSERT_TRUE(tavrel::test::openSslMemoryRefusable) << "OpenSSL allocated before the test began";
  // OpenSSL as a first digest leaves it, so that only the load's own allocations are refused.
  ASSERT_TRUE(modelFilesMatchManifest(paths));
  auto request = std::make_shared<BufferRecognitionRequest>();
  OfflineSpeechRecognizer recognizer(sphinxDecoderLoader(paths));
  ResultLog log;
  tavrel::test::openSslMemoryRefused = true;
  auto task = recognizer.recognitionTaskWithRequest(request, log.handler());
  testing::ToneBuffer tone;
  for (int i = 0; i < 10; ++i) request->appendAudioPCMBuffer(tone.buffer());
  const bool ended = log.waitForOutcome();
  tavrel::test::openSslMemoryRefused = false;
  ASSERT_TRUE(ended);
  request->endAudio();
  task.reset();
  EXPECT_EQ(log.entries(),
            std::vector<std::string>{
                "error:The speech recogniser could not start: Cannot allocate memory"});
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
