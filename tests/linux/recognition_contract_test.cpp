// What every recognition engine promises the core, run over each engine in the same table
// (pocketsphinx with the lighting model, and the neural engine): its real loader over the models
// in the build tree, through the recogniser and its task as the core uses them, on speech that
// espeak-ng says, fed as the capture feeds it (float buffers of 20 ms at the capture's rate, one
// after the other, at the real pace or faster).
//
// The promises:
// - a spoken instruction gives partial results, then one final result whose transcript is the
//   instruction's written form; silence or noise alone gives a final with no words; an ordinary
//   sentence gives words that the lighting grammar does not accept. One outcome, nothing after it;
// - streamed at the real pace and ended as the core ends it, the final follows the end of the
//   audio promptly: the engine does not keep the end waiting for work it could have done;
// - after cancel returns, the handler is never called; dropping the task mid-decoding returns
//   without waiting for the decoder;
// - models that are missing or damaged leave recognition unavailable (an error without a
//   description), however late the engine finds it; memory that runs out in the load is the
//   recogniser's want of memory, never damaged models.
// Where an engine keeps a promise only in part, the deviation is listed in the table below.
//
// Threads: the test's own thread plays both the main thread (the task, endAudio, cancel) and the
// audio thread (appendAudioPCMBuffer); the handler runs on the task's threads and writes only the
// ResultLog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_recognizer_support.h"
#include "contract_deviations.h"
#include "linux_platform.h"
#include "pocketsphinx/lighting_grammar.h"
#include "refusable_openssl_memory.h"
#include "spoken_audio.h"
#include "wer_text.h"
#include "whisper/engine.h"

namespace tavrel::transcriber::linux_backend {
namespace {

using namespace std::chrono_literals;
using testing::ResultLog;
namespace fs = std::filesystem;

const fs::path kShareDir = TAVREL_TEST_SHARE_DIR;

// Under a sanitizer everything but the libraries' own decoding takes longer.
int slowness() {
  const char* sanitize = std::getenv("TAVREL_SANITIZE");
  return sanitize && *sanitize ? 4 : 1;
}

// Mono audio as the capture hands it over.
struct Sound {
  std::vector<float> samples;
  double rate = 48000.0;
};

Sound spokenAt(const std::string& text, int rate) {
  const std::vector<std::int16_t> audio = tavrel::test::spoken(text, "en-us", 165, rate);
  Sound sound{std::vector<float>(audio.size()), static_cast<double>(rate)};
  std::transform(audio.begin(), audio.end(), sound.samples.begin(),
                 [](std::int16_t x) { return static_cast<float>(x) / 32768.0f; });
  return sound;
}

// Digital silence, or white noise with peaks at `level`, from a fixed seed.
Sound quietAt(double seconds, int rate, float level) {
  Sound sound{std::vector<float>(static_cast<std::size_t>(seconds * rate)),
              static_cast<double>(rate)};
  std::uint32_t state = 12345;
  for (float& x : sound.samples) {
    state = state * 1664525u + 1013904223u;
    x = level * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  return sound;
}

// What makes an engine's models damaged.
enum class Harm { removed, cutShort, oneByteChanged };

struct Damage {
  const char* name;
  std::string file;  // relative to the share folder
  Harm harm;
  // The engine checks the file only when an utterance first needs it: the load succeeds, and the
  // decoding finds the damage.
  bool foundWhileDecoding = false;
};

// One engine: its loader over the models of a share folder, which files of that folder it loads,
// and how it may be hurt.
class EngineRig {
 public:
  virtual ~EngineRig() = default;
  virtual bool modelsBuilt(const fs::path& share) const = 0;
  virtual DecoderLoader loaderIn(const fs::path& share) const = 0;
  virtual std::vector<std::string> modelFiles() const = 0;
  virtual std::vector<Damage> damages() const = 0;
};

// pocketsphinx with the lighting model, beside the system's acoustic model.
class SphinxRig final : public EngineRig {
 public:
  bool modelsBuilt(const fs::path& share) const override {
    return modelFilesReadable(sphinxModelPathsIn(share));
  }
  DecoderLoader loaderIn(const fs::path& share) const override {
    return sphinxDecoderLoader(sphinxModelPathsIn(share));
  }
  std::vector<std::string> modelFiles() const override {
    return {kLanguageModelFileName, kGeneralLanguageModelFileName,
            kDictionaryFileName,    kLiveDictionaryFileName,
            kGrammarFileName,       kManifestFileName};
  }
  std::vector<Damage> damages() const override {
    return {{"language model missing", kLanguageModelFileName, Harm::removed},
            {"language model cut short", kLanguageModelFileName, Harm::cutShort},
            {"dictionary changed", kDictionaryFileName, Harm::oneByteChanged},
            {"grammar changed", kGrammarFileName, Harm::oneByteChanged},
            {"manifest missing", kManifestFileName, Harm::removed},
            {"general model changed", kGeneralLanguageModelFileName, Harm::oneByteChanged, true}};
  }
};

// The neural engine over its converted model, with the lighting grammar.
class NeuralRig final : public EngineRig {
 public:
  bool modelsBuilt(const fs::path& share) const override {
    return neuralModelFilesPresent(neuralModelPathsIn(share.string()));
  }
  DecoderLoader loaderIn(const fs::path& share) const override {
    return neuralDecoderLoader(neuralModelPathsIn(share.string()));
  }
  std::vector<std::string> modelFiles() const override {
    return {model(), manifest(), kGrammarFileName, kManifestFileName};
  }
  std::vector<Damage> damages() const override {
    return {{"model missing", model(), Harm::removed},
            {"model cut short", model(), Harm::cutShort},
            {"model changed", model(), Harm::oneByteChanged},
            {"manifest missing", manifest(), Harm::removed}};
  }

 private:
  static std::string model() {
    return (fs::path(kNeuralModelFolder) / kNeuralModelFileName).string();
  }
  static std::string manifest() {
    return (fs::path(kNeuralModelFolder) / kManifestFileName).string();
  }
};

using tavrel::test::Deviation;

constexpr Deviation kDeviations[] = {
    {"neural", "damaged models",
     "a lighting grammar that is missing or differs from its manifest only takes away the "
     "grammar's say among the candidates: the model alone leaves recognition unavailable",
     false},
};

// One recognition through the recogniser as the core makes it, with partial results.
struct Recognition {
  Recognition(const DecoderLoader& loader, std::chrono::milliseconds finalBudget) {
    request->setShouldReportPartialResults(true);
    OfflineSpeechRecognizer recognizer(loader, finalBudget);
    task = recognizer.recognitionTaskWithRequest(request, log.handler());
  }

  // Appends `sound` from frame `from` on in buffers of 20 ms, `speedUp` times the real pace (0: as
  // fast as they can be appended), until its end or until `stop`, asked after each buffer with the
  // frame reached, says so. Returns the frame it stopped at.
  std::size_t feed(const Sound& sound, double speedUp, std::size_t from = 0,
                   const std::function<bool(std::size_t at)>& stop = nullptr) {
    const auto frames = static_cast<std::size_t>(sound.rate / 50.0);
    const std::size_t end = sound.samples.size();
    const auto start = std::chrono::steady_clock::now();
    std::size_t at = from;
    for (std::size_t n = 0; at < end && !(n > 0 && stop && stop(at)); ++n) {
      if (speedUp > 0) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>(
                                                  20000.0 * static_cast<double>(n) / speedUp)));
      }
      const float* channels[1] = {sound.samples.data() + at};
      const auto length = static_cast<std::uint32_t>(std::min(frames, end - at));
      request->appendAudioPCMBuffer(CapturedBuffer(channels, length, sound.rate, 1));
      at += length;
    }
    return at;
  }

  ResultLog log;
  std::shared_ptr<BufferRecognitionRequest> request = std::make_shared<BufferRecognitionRequest>();
  std::shared_ptr<platform::RecognitionTask> task;
};

bool isPartial(const std::string& entry) {
  return entry.rfind("partial:", 0) == 0;
}

// What the log holds once the outcome has come: partials before it, nothing after it during
// `quiet`.
void expectOneOutcomeLast(ResultLog& log, std::chrono::milliseconds quiet = 300ms) {
  const std::vector<std::string> entries = log.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_FALSE(isPartial(entries.back())) << entries.back();
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    EXPECT_TRUE(isPartial(entries[i])) << "an outcome before the last: " << entries[i];
  }
  std::this_thread::sleep_for(quiet);
  EXPECT_EQ(log.entries(), entries) << "something arrived after the outcome";
}

// The decoders that a loader has made and that live still. A worker that outlives its task keeps
// its decoder until its current call returns; each case waits for that, so that no decoder still
// works beside the next case, or while the test process ends and destroys the libraries' static
// state (the program itself ends without destroying anything).
class LiveDecoders {
 public:
  DecoderLoader track(DecoderLoader loader) const {
    return [state = state_,
            loader = std::move(loader)](std::string* error) -> std::unique_ptr<UtteranceDecoder> {
      std::unique_ptr<UtteranceDecoder> decoder = loader(error);
      if (!decoder) return nullptr;
      return std::make_unique<Tracked>(std::move(decoder), state);
    };
  }
  bool waitUntilNone(std::chrono::seconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [this] { return state_->alive == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int alive = 0;
  };
  // The engine's decoder, every call passed on as it is.
  class Tracked final : public UtteranceDecoder {
   public:
    Tracked(std::unique_ptr<UtteranceDecoder> decoder, std::shared_ptr<State> state)
        : decoder_(std::move(decoder)), state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      ++state_->alive;
    }
    ~Tracked() override {
      decoder_.reset();
      {
        std::lock_guard lock(state_->mutex);
        --state_->alive;
      }
      state_->changed.notify_all();
    }
    bool startUtterance() override { return decoder_->startUtterance(); }
    bool processRaw(const std::int16_t* samples, std::size_t count) override {
      return decoder_->processRaw(samples, count);
    }
    std::string hypothesis() override { return decoder_->hypothesis(); }
    bool endUtterance() override { return decoder_->endUtterance(); }
    bool failed() const override { return decoder_->failed(); }
    bool modelsDamaged() const override { return decoder_->modelsDamaged(); }

   private:
    std::unique_ptr<UtteranceDecoder> decoder_;
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RecognitionContract : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string engine = GetParam();
    tavrel::test::recordDeviations(kDeviations, engine);
    if (engine == "pocketsphinx") {
      rig_ = std::make_unique<SphinxRig>();
    } else {
      rig_ = std::make_unique<NeuralRig>();
    }
    if (!rig_->modelsBuilt(kShareDir)) GTEST_SKIP() << "the engine's models have not been built";
  }

  void TearDown() override {
    EXPECT_TRUE(live_.waitUntilNone(60s)) << "a worker still holds its decoder a minute on";
  }

  // The engine's loader over the models in `share`.
  DecoderLoader loader(const fs::path& share = kShareDir) const {
    return live_.track(rig_->loaderIn(share));
  }

  std::unique_ptr<EngineRig> rig_;
  LiveDecoders live_;
};

// A budget that no loaded machine outlasts, for the cases that judge the words: the final is the
// engine's own, never the best hypothesis that the end of the budget would give.
constexpr std::chrono::seconds kAmpleBudget{60};

TEST_P(RecognitionContract, EachUtteranceHasOneOutcomeOfItsKind) {
  enum class Kind { instruction, nothing, ordinary };
  struct Case {
    const char* name;
    Kind kind;
    std::function<Sound()> sound;
    const char* transcript;  // the final's for an instruction
  };
  const Case cases[] = {
      {"instruction", Kind::instruction, [] { return spokenAt("go to cue twelve", 48000); },
       "go to cue 12"},
      {"instruction at 44.1 kHz", Kind::instruction,
       [] { return spokenAt("channel seven at eighty percent", 44100); }, "channel 7 at 80%"},
      {"instruction at 16 kHz", Kind::instruction,
       [] { return spokenAt("channel five at fifty percent", 16000); }, "channel 5 at 50%"},
      {"silence", Kind::nothing, [] { return quietAt(2.0, 48000, 0.0f); }, nullptr},
      {"noise", Kind::nothing, [] { return quietAt(2.0, 48000, 0.01f); }, nullptr},
      {"ordinary sentence", Kind::ordinary,
       [] { return spokenAt("could you open the window a little", 48000); }, nullptr},
      {"another ordinary sentence", Kind::ordinary,
       [] { return spokenAt("what would you like for breakfast", 48000); }, nullptr},
  };
  std::ifstream grammarFile(kShareDir / kGrammarFileName, std::ios::binary);
  const std::string grammarText((std::istreambuf_iterator<char>(grammarFile)),
                                std::istreambuf_iterator<char>());
  const std::optional<LightingGrammar> grammar = LightingGrammar::parse(grammarText);
  ASSERT_TRUE(grammar.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sound sound = c.sound();
    ASSERT_GT(sound.samples.size(), static_cast<std::size_t>(sound.rate)) << "espeak-ng and sox";
    Recognition r(loader(), kAmpleBudget);
    r.feed(sound, 4.0);
    r.request->endAudio();
    ASSERT_TRUE(r.log.waitForOutcome(60s));
    ASSERT_NO_FATAL_FAILURE(expectOneOutcomeLast(r.log));
    const std::vector<std::string> entries = r.log.entries();
    ASSERT_EQ(entries.back().rfind("final:", 0), 0u) << entries.back();
    const std::string transcript = entries.back().substr(std::string("final:").size());
    switch (c.kind) {
      case Kind::instruction:
        EXPECT_EQ(transcript, c.transcript);
        EXPECT_GE(entries.size(), 2u) << "no partial result before the final";
        break;
      case Kind::nothing:
        EXPECT_EQ(transcript, "");
        break;
      case Kind::ordinary: {
        // The grammar reads words; the host's numbers in digits are read back as words.
        std::string words;
        for (const std::string& w : tavrel::wer_text::normalisedWords(transcript)) {
          words += (words.empty() ? "" : " ") + w;
        }
        EXPECT_FALSE(grammar->accepts(words)) << "taken for an instruction: " << transcript;
        break;
      }
    }
  }
}

// An instruction of about two seconds streamed at the real pace, with the budget the core uses,
// ended as the core ends it, 1.25 s after the last voice: the engine's own final follows the end of
// the audio within a second (four under a sanitizer). A final held back until the budget runs out,
// or a long pass left for the end of the audio when the quiet before it had room for it, fails it;
// real-time bounds proper are for the benchmarks. A timing case: it runs on its own (see
// backend.cmake).
constexpr std::chrono::milliseconds kFinalLatency{1000};

TEST_P(RecognitionContract, RealTimeFinalFollowsTheEndOfTheAudioPromptly) {
  Sound sound = spokenAt("go to cue twelve", 48000);
  ASSERT_GT(sound.samples.size(), 48000u) << "espeak-ng and sox are needed";
  // spokenAt gives half a second of quiet after the words.
  sound.samples.resize(sound.samples.size() + static_cast<std::size_t>(0.75 * sound.rate), 0.0f);
  Recognition r(loader(), kFinalResultBudget);
  r.feed(sound, 1.0);
  const auto ended = std::chrono::steady_clock::now();
  r.request->endAudio();
  ASSERT_TRUE(r.log.waitForOutcome(10s));
  const auto latency = std::chrono::steady_clock::now() - ended;
  ASSERT_NO_FATAL_FAILURE(expectOneOutcomeLast(r.log));
  EXPECT_EQ(r.log.entries().back(), "final:go to cue 12");
  EXPECT_LT(latency, kFinalLatency * slowness())
      << std::chrono::duration_cast<std::chrono::milliseconds>(latency).count() << " ms";
}

TEST_P(RecognitionContract, NothingReachesTheHandlerOnceCancelHasReturned) {
  const Sound sound = spokenAt("channel five at fifty percent", 48000);
  ASSERT_GT(sound.samples.size(), 48000u) << "espeak-ng and sox are needed";
  Recognition r(loader(), kFinalResultBudget);
  // At the real pace into the words, until the engine has heard some of them or, on a machine
  // too busy for a partial result by then, three quarters of the way through: decoding is under
  // way either way.
  const std::size_t threeQuarters = sound.samples.size() * 3 / 4;
  const std::size_t at = r.feed(sound, 1.0, 0, [&](std::size_t reached) {
    return !r.log.entries().empty() || reached >= threeQuarters;
  });
  const auto before = std::chrono::steady_clock::now();
  r.task->cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s * slowness());
  const std::vector<std::string> atCancel = r.log.entries();
  // The rest of the words, which the engine would otherwise decode.
  r.feed(sound, 1.0, at);
  r.request->endAudio();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(r.log.entries(), atCancel);
  for (const std::string& entry : atCancel) EXPECT_TRUE(isPartial(entry)) << entry;
}

// All of the audio at once, so that the engine has seconds of decoding before it: dropping the
// task returns without waiting for any of it, and nothing arrives after.
TEST_P(RecognitionContract, DroppingTheTaskMidDecodingReturnsPromptly) {
  Sound sound = spokenAt("go to cue twelve", 48000);
  const Sound more = spokenAt("channel five at fifty percent", 48000);
  ASSERT_GT(more.samples.size(), 48000u) << "espeak-ng and sox are needed";
  for (int i = 0; i < 2; ++i) {
    sound.samples.insert(sound.samples.end(), more.samples.begin(), more.samples.end());
  }
  // No final at the end of a budget comes in the way on a busy machine.
  Recognition r(loader(), kAmpleBudget);
  r.feed(sound, 0.0);
  r.request->endAudio();
  // The first partial result: decoding is under way, with most of the backlog still before it.
  for (int i = 0; i < 6000 && r.log.entries().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(r.log.entries().empty()) << "decoding never began";
  ASSERT_TRUE(isPartial(r.log.entries().front())) << r.log.entries().front();
  const auto before = std::chrono::steady_clock::now();
  r.task.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms * slowness());
  const std::vector<std::string> atDrop = r.log.entries();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(r.log.entries(), atDrop);
}

// A copy of the engine's model files in a scratch folder, one of them hurt.
class DamagedShare {
 public:
  DamagedShare(const EngineRig& rig, const Damage& damage)
      : dir_(fs::temp_directory_path() / ("tavrel-contract-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    for (const std::string& file : rig.modelFiles()) {
      fs::create_directories((dir_ / file).parent_path());
      fs::copy_file(kShareDir / file, dir_ / file);
    }
    const fs::path hurt = dir_ / damage.file;
    switch (damage.harm) {
      case Harm::removed:
        fs::remove(hurt);
        break;
      case Harm::cutShort:
        fs::resize_file(hurt, fs::file_size(hurt) / 2);
        break;
      case Harm::oneByteChanged: {
        std::fstream file(hurt, std::ios::in | std::ios::out | std::ios::binary);
        const auto middle = static_cast<std::streamoff>(fs::file_size(hurt) / 2);
        char byte = 0;
        file.seekg(middle);
        file.get(byte);
        file.seekp(middle);
        file.put(static_cast<char>(byte ^ 0x5a));
        break;
      }
    }
  }
  ~DamagedShare() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

TEST_P(RecognitionContract, DamagedModelsLeaveRecognitionUnavailable) {
  // Ordinary speech, which needs every model an engine has, those it loads only when needed too
  // (pocketsphinx hears it as a lighting sentence, which it then weighs against its general
  // model, as the end-to-end damaged-models test's ordinary sentence).
  const Sound sound = spokenAt("what time is it", 48000);
  ASSERT_GT(sound.samples.size(), 48000u) << "espeak-ng and sox are needed";
  for (const Damage& damage : rig_->damages()) {
    SCOPED_TRACE(damage.name);
    const DamagedShare share(*rig_, damage);
    const DecoderLoader damaged = loader(share.dir());
    // The load itself gives no description: nothing for the host to read but unavailability.
    std::string description;
    std::unique_ptr<UtteranceDecoder> loaded = damaged(&description);
    EXPECT_EQ(loaded != nullptr, damage.foundWhileDecoding);
    EXPECT_EQ(description, "");
    loaded.reset();

    Recognition r(damaged, kAmpleBudget);
    r.feed(sound, 0.0);
    r.request->endAudio();
    ASSERT_TRUE(r.log.waitForOutcome(60s));
    ASSERT_NO_FATAL_FAILURE(expectOneOutcomeLast(r.log, 100ms));
    EXPECT_EQ(r.log.entries().back(), "error:Speech recognition is unavailable");
  }
}

// Every engine checks its models' digests through OpenSSL as it loads, and OpenSSL's memory can be
// refused on demand: the load then has no memory, and that must never read as damaged models.
TEST_P(RecognitionContract, MemoryThatRunsOutInTheLoadIsTheRecognisersWantOfMemory) {
  ASSERT_TRUE(tavrel::test::openSslMemoryRefusable) << "OpenSSL allocated before the test began";
  const DecoderLoader real = loader();
  {
    // One load first: OpenSSL's own set-up, which it does once, is then behind it.
    std::string error;
    ASSERT_NE(real(&error), nullptr) << error;
  }
  // Refused for the load alone, on the loader's thread, and given back however the load ends.
  struct Refusal {
    Refusal() { tavrel::test::openSslMemoryRefused = true; }
    ~Refusal() { tavrel::test::openSslMemoryRefused = false; }
  };
  Recognition r(
      [real](std::string* error) {
        const Refusal refusal;
        return real(error);
      },
      kAmpleBudget);
  r.feed(quietAt(0.5, 48000, 0.0f), 0.0);
  r.request->endAudio();
  ASSERT_TRUE(r.log.waitForOutcome(60s));
  EXPECT_EQ(r.log.entries(),
            std::vector<std::string>{
                "error:The speech recogniser could not start: Cannot allocate memory"});
}

INSTANTIATE_TEST_SUITE_P(Engines, RecognitionContract, ::testing::Values("pocketsphinx", "neural"),
                         [](const auto& row) { return std::string(row.param); });

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
