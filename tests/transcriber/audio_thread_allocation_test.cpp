// The tap allocates nothing for a quiet buffer: counted with a replaced global operator new,
// per thread, on a real second thread standing in for the audio thread.
#include <gtest/gtest.h>

#include <thread>

#include "allocation_counter.h"
#include "harness.h"
#include "utterance_recorder.h"

namespace tavrel::sim {
namespace {

long allocationsForOneBuffer(SimAudio& audio, const SimBuffer& buffer) {
  long counted = -1;
  std::thread audioThread([&] {
    bool ran = false;
    const long n = test_support::allocationsDuring([&] { ran = audio.deliver(buffer); });
    counted = ran ? n : -1;
  });
  audioThread.join();
  return counted;
}

TEST(AudioThreadAllocation, QuietBufferAllocatesNothingLoudBufferPostsOnce) {
  Harness h;
  h.sim.mainLoop.setHorizon(0.1);  // stop once listening has begun
  h.run();
  ASSERT_TRUE(h.session->isTapInstalled());

  SimBuffer noFrames = SimBuffer::loud();
  noFrames.setFrameLength(0);
  EXPECT_EQ(allocationsForOneBuffer(h.sim.audio, SimBuffer::quiet()), 0);
  EXPECT_EQ(allocationsForOneBuffer(h.sim.audio, SimBuffer::constant(0.012f, 2)), 0);
  EXPECT_EQ(allocationsForOneBuffer(h.sim.audio, noFrames), 0);
  EXPECT_EQ(
      allocationsForOneBuffer(h.sim.audio, SimBuffer({std::vector<float>(1024, 0.5f)}, false)), 0);
  // A loud buffer pays for its one voice mark.
  EXPECT_GE(allocationsForOneBuffer(h.sim.audio, SimBuffer::loud()), 1);
}

// An interface of several channels: the tap converts each buffer for the recogniser into the
// converter's own storage, and a quiet buffer still allocates nothing.
TEST(AudioThreadAllocation, ConvertedQuietBufferAllocatesNothing) {
  Harness h;
  h.sim.audio.channelCount = 4;
  h.sim.mainLoop.setHorizon(0.1);
  h.run();
  ASSERT_EQ(h.sim.audio.converters.size(), 1u);
  EXPECT_EQ(allocationsForOneBuffer(h.sim.audio, SimBuffer::constant(0.0f, 1024, 4)), 0);
  EXPECT_EQ(h.sim.audio.converters[0]->converted.load(), 1);
  EXPECT_EQ(h.sim.speech.requests.at(0)->refused.load(), 0);
  EXPECT_GE(allocationsForOneBuffer(h.sim.audio, SimBuffer::constant(0.5f, 1024, 4)), 1);
}

// The enrolment recorder's tap stores every buffer, and still allocates only for a loud one.
TEST(AudioThreadAllocation, RecorderStoresQuietBuffersWithoutAllocating) {
  struct Ignore final : transcriber::UtteranceRecorder::Observer {
    void listening(double, std::uint32_t) override {}
    void level(float) override {}
    void voiceStarted() override {}
    void recorded(const float*, std::size_t, double, bool, bool) override {}
    void failed(const std::string&, const std::string&) override {}
  } observer;
  SimPlatform sim;
  transcriber::UtteranceRecorder recorder(sim.mainLoop, sim.clock, sim.audio, observer);
  recorder.start();
  EXPECT_EQ(allocationsForOneBuffer(sim.audio, SimBuffer::quiet()), 0);
  EXPECT_EQ(allocationsForOneBuffer(sim.audio, SimBuffer::constant(0.012f, 2)), 0);
  EXPECT_GE(allocationsForOneBuffer(sim.audio, SimBuffer::loud()), 1);
}

}  // namespace
}  // namespace tavrel::sim
