// The tap allocates nothing for a quiet buffer: counted with a replaced global operator new,
// per thread, on a real second thread standing in for the audio thread.
#include <gtest/gtest.h>

#include <thread>

#include "allocation_counter.h"
#include "harness.h"

namespace sim {
namespace {

long allocationsForOneBuffer(Harness& h, const SimBuffer& buffer) {
  long counted = -1;
  std::thread audioThread([&] {
    bool ran = false;
    const long n = test_support::allocationsDuring([&] { ran = h.sim.audio.deliver(buffer); });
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
  EXPECT_EQ(allocationsForOneBuffer(h, SimBuffer::quiet()), 0);
  EXPECT_EQ(allocationsForOneBuffer(h, SimBuffer::constant(0.012f, 2)), 0);
  EXPECT_EQ(allocationsForOneBuffer(h, noFrames), 0);
  EXPECT_EQ(allocationsForOneBuffer(h, SimBuffer({std::vector<float>(1024, 0.5f)}, false)), 0);
  // A loud buffer pays for its one voice mark.
  EXPECT_GE(allocationsForOneBuffer(h, SimBuffer::loud()), 1);
}

}  // namespace
}  // namespace sim
