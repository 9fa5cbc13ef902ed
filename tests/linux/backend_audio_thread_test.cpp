// The audio thread's share of the recogniser: appending a quiet buffer allocates nothing, also
// while the worker is busy and while its decoder is still loading. Counts allocations per thread,
// so it lives in a binary of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "allocation_counter.h"
#include "backend_recognizer_support.h"

namespace tavrel::transcriber::linux_backend {
namespace {

using testing::Gate;
using testing::gatedLoader;
using testing::ResultLog;
using testing::ToneBuffer;

TEST(AudioThreadTest, AppendingABufferNeverAllocates) {
  auto gate = std::make_shared<Gate>();
  ResultLog log;
  auto request = std::make_shared<BufferRecognitionRequest>();
  request->setShouldReportPartialResults(true);
  OfflineSpeechRecognizer recognizer(gatedLoader(gate, {}));
  auto task = recognizer.recognitionTaskWithRequest(request, log.handler());

  long counted = -1;
  std::thread audio([&] {
    ToneBuffer tone(48000.0, 0.001f);
    const CapturedBuffer buffer = tone.buffer();
    counted = test_support::allocationsDuring([&] {
      for (int i = 0; i < 200; ++i) {
        request->appendAudioPCMBuffer(buffer);
        if (i == 100) gate->open();  // the rest arrive while the worker decodes
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  });
  audio.join();
  EXPECT_EQ(counted, 0);
  request->endAudio();
  EXPECT_TRUE(log.waitForOutcome());
  task.reset();
  gate->waitLoaded();
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
