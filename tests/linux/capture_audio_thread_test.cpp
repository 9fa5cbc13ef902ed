// The capture engine's real audio thread on a microphone of many channels: from one tap buffer to
// the next, libpulse's delivery, the deinterleaving into the tap's buffers and the tap's own work
// (the append to the recognition request and the voice check) allocate nothing for quiet audio.
//
// Needs a sound server whose default source is that microphone, recording silence:
// tests/e2e/test_capture_audio_thread.py starts one and runs this with the channel count it
// expects in TAVREL_EXPECT_CHANNELS. Counts allocations per thread, so it is a binary of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "allocation_counter.h"
#include "backend_recognizer_support.h"
#include "voice_level.h"

namespace tavrel::transcriber::linux_backend {
namespace {

using testing::Gate;
using testing::gatedLoader;
using testing::ResultLog;

constexpr int kWarmUpBuffers = 3;    // the first buffers may still meet one-time set-up
constexpr int kCountedBuffers = 40;  // about 0.85 s at 48 kHz
constexpr std::uint32_t kTapFrames = 1024;

// What the tap saw, written on the audio thread and read on the test's.
struct AudioThreadCount {
  std::atomic<int> buffers{0};
  std::atomic<long> allocations{-1};
  std::atomic<bool> voice{false};
  long base = 0;  // the audio thread's own count when counting began
};

TEST(CaptureAudioThread, QuietBuffersAllocateNothingOnTheAudioThread) {
  const char* expected = std::getenv("TAVREL_EXPECT_CHANNELS");
  ASSERT_NE(expected, nullptr) << "run through tests/e2e/test_capture_audio_thread.py";
  const auto channels = static_cast<std::uint32_t>(std::stoul(expected));

  auto gate = std::make_shared<Gate>();
  gate->open();
  ResultLog log;
  auto request = std::make_shared<BufferRecognitionRequest>();
  request->setShouldReportPartialResults(true);
  OfflineSpeechRecognizer recognizer(gatedLoader(gate, {}));
  auto task = recognizer.recognitionTaskWithRequest(request, log.handler());

  std::unique_ptr<platform::AudioFramework> framework = makePulseAudioFramework();
  std::unique_ptr<platform::AudioEngine> engine = framework->makeAudioEngine();
  // The first call waits until the engine's loop thread has set itself up, as in the program,
  // where the input format is read only after the permission answers: libpulse publishes what
  // that set-up creates through atomics that ThreadSanitizer cannot see, so a first call that
  // races with it is reported inside the library.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  platform::AudioInputNode& input = engine->inputNode();
  std::shared_ptr<platform::AudioFormat> format = input.inputFormatForBus(0);
  ASSERT_EQ(format->channelCount(), channels);

  auto count = std::make_shared<AudioThreadCount>();
  std::shared_ptr<platform::Error> error;
  const bool installed = input.installTapOnBus(
      0, kTapFrames, format,
      [count, request](const platform::PcmBuffer& buffer) {
        request->appendAudioPCMBuffer(buffer);
        if (bufferIsVoice(buffer)) count->voice = true;
        const int n = ++count->buffers;
        if (n == kWarmUpBuffers) {
          count->base = test_support::allocationCount;
          test_support::countingAllocations = true;
        } else if (n == kWarmUpBuffers + kCountedBuffers) {
          test_support::countingAllocations = false;
          count->allocations = test_support::allocationCount - count->base;
        }
      },
      &error);
  ASSERT_TRUE(installed);
  ASSERT_TRUE(engine->prepare(&error));
  ASSERT_TRUE(engine->startAndReturnError(&error))
      << (error ? error->localizedDescription() : std::string("no description"));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count->allocations.load() < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  engine->stop();
  input.removeTapOnBus(0);

  EXPECT_GE(count->buffers.load(), kWarmUpBuffers + kCountedBuffers);
  EXPECT_FALSE(count->voice.load()) << "the microphone was not quiet";
  EXPECT_EQ(count->allocations.load(), 0);

  request->endAudio();
  EXPECT_TRUE(log.waitForOutcome());
  task.reset();
  gate->waitLoaded();
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
