// The offline recogniser when the system will not start one of its threads or runs out of memory
// (memory or thread limits): the run gets the recogniser's error instead of an exception that
// ends the process, and the task drops cleanly. A request of another backend's kind is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "backend_recognizer_support.h"

namespace tavrel::transcriber::linux_backend {
namespace {

using testing::CountingDecoder;
using testing::ResultLog;
using testing::ToneBuffer;

enum class Refusal { none, noThread, noMemory };

// Starts threads as the system does, except that the starts from `failFrom` on (0 is the first)
// throw what std::thread throws when the system refuses.
class RefusingStarter {
 public:
  RefusingStarter(int failFrom, Refusal refusal) : failFrom_(failFrom), refusal_(refusal) {}

  ThreadStarter starter() {
    return [this](std::function<void()> body) {
      const int attempt = attempts_.fetch_add(1);
      if (attempt >= failFrom_ && refusal_ == Refusal::noThread) {
        throw std::system_error(EAGAIN, std::generic_category());
      }
      if (attempt >= failFrom_ && refusal_ == Refusal::noMemory) throw std::bad_alloc();
      return std::thread(std::move(body));
    };
  }
  int attempts() const { return attempts_.load(); }

 private:
  int failFrom_;
  Refusal refusal_;
  std::atomic<int> attempts_{0};
};

// A loader that counts its runs and loads a counting decoder at once.
DecoderLoader countingLoader(std::shared_ptr<std::atomic<int>> loads) {
  return [loads](std::string*) -> std::unique_ptr<UtteranceDecoder> {
    loads->fetch_add(1);
    return std::make_unique<CountingDecoder>(CountingDecoder::Script{});
  };
}

// The task's threads start in this order: the worker, the loader, then (at the end of the audio)
// the guard of the final result.
constexpr int kWorker = 0;
constexpr int kLoader = 1;
constexpr int kGuard = 2;

TEST(RecognizerThreadsTest, AWorkerOrLoaderThatCannotStartIsTheRecognisersError) {
  struct Case {
    const char* name;
    int failFrom;
    Refusal refusal;
    const char* error;
  };
  const Case cases[] = {
      {"no thread for the worker", kWorker, Refusal::noThread,
       "error:The speech recogniser could not start: Resource temporarily unavailable"},
      {"no memory for the worker", kWorker, Refusal::noMemory,
       "error:The speech recogniser could not start: Cannot allocate memory"},
      {"no thread for the loader", kLoader, Refusal::noThread,
       "error:The speech recogniser could not start: Resource temporarily unavailable"},
      {"no memory for the loader", kLoader, Refusal::noMemory,
       "error:The speech recogniser could not start: Cannot allocate memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingStarter threads(c.failFrom, c.refusal);
    auto loads = std::make_shared<std::atomic<int>>(0);
    ResultLog log;
    auto request = std::make_shared<BufferRecognitionRequest>();
    request->setShouldReportPartialResults(true);
    OfflineSpeechRecognizer recognizer(countingLoader(loads), kFinalResultBudget,
                                       threads.starter());
    std::shared_ptr<platform::RecognitionTask> task;
    ASSERT_NO_THROW(task = recognizer.recognitionTaskWithRequest(request, log.handler()));
    if (c.failFrom == kWorker) {
      // Reported at once: no thread is left that could report it later.
      EXPECT_EQ(log.entries(), std::vector<std::string>{c.error});
    }
    ToneBuffer tone;
    for (int i = 0; i < 10; ++i) request->appendAudioPCMBuffer(tone.buffer());
    request->endAudio();
    ASSERT_TRUE(log.waitForOutcome());
    task.reset();
    EXPECT_EQ(log.entries(), std::vector<std::string>{c.error});
    EXPECT_EQ(loads->load(), 0) << "a decoder was loaded that nothing could take in";
    if (c.failFrom == kWorker) {
      EXPECT_EQ(threads.attempts(), 1) << "a thread was started for a task without a worker";
    }
  }
}

// The guard only bounds a late final: without it the decoder's own final still comes.
TEST(RecognizerThreadsTest, AGuardThatCannotStartLeavesTheDecodersFinal) {
  for (Refusal refusal : {Refusal::noThread, Refusal::noMemory}) {
    RefusingStarter threads(kGuard, refusal);
    auto loads = std::make_shared<std::atomic<int>>(0);
    ResultLog log;
    auto request = std::make_shared<BufferRecognitionRequest>();
    OfflineSpeechRecognizer recognizer(countingLoader(loads), kFinalResultBudget,
                                       threads.starter());
    auto task = recognizer.recognitionTaskWithRequest(request, log.handler());
    ToneBuffer tone;
    for (int i = 0; i < 20; ++i) request->appendAudioPCMBuffer(tone.buffer());
    request->endAudio();
    ASSERT_TRUE(log.waitForOutcome());
    task.reset();
    EXPECT_EQ(log.entries(), std::vector<std::string>{"final:samples=20480"});
    EXPECT_GT(threads.attempts(), kGuard) << "the guard was never asked for";
  }
}

// Memory that runs out while the models load or while decoding gives the recogniser's error.
TEST(RecognizerThreadsTest, MemoryThatRunsOutInTheLoaderOrTheDecoderIsTheRecognisersError) {
  class StarvedDecoder final : public UtteranceDecoder {
   public:
    bool startUtterance() override { return true; }
    bool processRaw(const std::int16_t*, std::size_t) override { throw std::bad_alloc(); }
    std::string hypothesis() override { return ""; }
    bool endUtterance() override { return true; }
  };
  struct Case {
    const char* name;
    DecoderLoader loader;
    const char* error;
  };
  const Case cases[] = {
      {"the load",
       [](std::string*) -> std::unique_ptr<UtteranceDecoder> { throw std::bad_alloc(); },
       "error:The speech recogniser could not start: Cannot allocate memory"},
      {"decoding", [](std::string*) { return std::make_unique<StarvedDecoder>(); },
       "error:The speech recogniser failed while decoding: Cannot allocate memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultLog log;
    auto request = std::make_shared<BufferRecognitionRequest>();
    OfflineSpeechRecognizer recognizer(c.loader);
    auto task = recognizer.recognitionTaskWithRequest(request, log.handler());
    ToneBuffer tone;
    for (int i = 0; i < 10; ++i) request->appendAudioPCMBuffer(tone.buffer());
    ASSERT_TRUE(log.waitForOutcome());
    request->endAudio();
    task.reset();
    EXPECT_EQ(log.entries(), std::vector<std::string>{c.error});
  }
}

// A final that memory ran out for is no transcript: an empty final would read as nothing said.
TEST(RecognizerThreadsTest, AFinalThatMemoryRanOutForIsTheRecognisersErrorNotAnEmptyTranscript) {
  class FinalLostDecoder final : public UtteranceDecoder {
   public:
    bool startUtterance() override { return true; }
    bool processRaw(const std::int16_t*, std::size_t) override { return true; }
    std::string hypothesis() override { return ended_ ? (failed_ = true, "") : ""; }
    bool endUtterance() override { return ended_ = true; }
    bool failed() const override { return failed_; }

   private:
    bool ended_ = false;
    bool failed_ = false;
  };
  ResultLog log;
  auto request = std::make_shared<BufferRecognitionRequest>();
  OfflineSpeechRecognizer recognizer(
      [](std::string*) { return std::make_unique<FinalLostDecoder>(); });
  auto task = recognizer.recognitionTaskWithRequest(request, log.handler());
  ToneBuffer tone;
  for (int i = 0; i < 10; ++i) request->appendAudioPCMBuffer(tone.buffer());
  request->endAudio();
  ASSERT_TRUE(log.waitForOutcome());
  task.reset();
  EXPECT_EQ(log.entries(), std::vector<std::string>{
                               "error:The speech recogniser failed while decoding: Cannot allocate "
                               "memory"});
}

// Requests of another kind cannot carry audio to this recogniser: taking one is a programming
// error, refused before any thread starts, never a task that waits for audio that cannot come.
TEST(RecognizerThreadsTest, ARequestOfAnotherKindIsRefused) {
  class OtherRequest final : public platform::AudioBufferRecognitionRequest {
   public:
    void setShouldReportPartialResults(bool) override {}
    void setRequiresOnDeviceRecognition(bool) override {}
    void appendAudioPCMBuffer(const platform::PcmBuffer&) override {}
    void endAudio() override {}
  };
  RefusingStarter threads(1000, Refusal::none);
  auto loads = std::make_shared<std::atomic<int>>(0);
  OfflineSpeechRecognizer recognizer(countingLoader(loads), kFinalResultBudget, threads.starter());
  ResultLog log;
  EXPECT_THROW(
      recognizer.recognitionTaskWithRequest(std::make_shared<OtherRequest>(), log.handler()),
      std::bad_cast);
  EXPECT_EQ(threads.attempts(), 0);
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
