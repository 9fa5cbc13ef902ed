// The lock-free ring between the audio thread and the recogniser's worker.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "sample_ring.h"

namespace tavrel::transcriber::linux_backend {
namespace {

// Checks the ring on one thread, where each count that push and pop return can be predicted, then
// between a producer and a consumer thread. Both tests send consecutive integers, so an item lost,
// repeated or moved shows as a wrong value.
TEST(SampleRingTest, KeepsOrderAcrossTheWrapAndTakesOnlyWhatFits) {
  SampleRing<int> ring(6);  // rounded up to 8
  ASSERT_EQ(ring.capacity(), 8u);
  std::vector<int> out(8);
  int next = 0;
  // Pushes of 5 and pops of 5 walk the indices round the storage several times.
  for (int round = 0; round < 5; ++round) {
    std::vector<int> in(5);
    std::iota(in.begin(), in.end(), next);
    ASSERT_EQ(ring.push(in.data(), in.size()), 5u);
    ASSERT_EQ(ring.pop(out.data(), 8), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], next + i);
    next += 5;
  }
  std::vector<int> tooMany(11, 7);
  // The rounds left the ring empty, so 8 of the 11 fit: all the capacity is usable.
  EXPECT_EQ(ring.push(tooMany.data(), tooMany.size()), 8u);
  EXPECT_EQ(ring.push(tooMany.data(), 1), 0u);
  EXPECT_EQ(ring.size(), 8u);
  EXPECT_EQ(ring.pop(out.data(), 3), 3u);
  // Three pops freed three places, so the fourth item is turned away.
  EXPECT_EQ(ring.push(tooMany.data(), 4), 3u);
  EXPECT_EQ(ring.pop(out.data(), 8), 8u);
  EXPECT_EQ(ring.pop(out.data(), 8), 0u);
}

TEST(SampleRingTest, CarriesAStreamIntactBetweenTwoThreads) {
  constexpr int kTotal = 200000;
  SampleRing<int> ring(256);
  std::thread producer([&] {
    // Blocks of 37 and reads of 53 do not divide 256, so transfers meet the wrap at changing
    // offsets.
    std::vector<int> block(37);
    int next = 0;
    while (next < kTotal) {
      const int count = std::min<int>(static_cast<int>(block.size()), kTotal - next);
      std::iota(block.begin(), block.begin() + count, next);
      int sent = 0;
      while (sent < count) {
        // A nearly full ring may take part of a block; the next try resumes after what went in.
        sent += static_cast<int>(
            ring.push(block.data() + sent, static_cast<std::size_t>(count - sent)));
        if (sent < count) std::this_thread::yield();
      }
      next += count;
    }
  });
  std::vector<int> received;
  received.reserve(kTotal);
  std::vector<int> buffer(53);
  while (static_cast<int>(received.size()) < kTotal) {
    const std::size_t n = ring.pop(buffer.data(), buffer.size());
    received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
    if (n == 0) std::this_thread::yield();
  }
  // Joined before the checks, as a failed ASSERT returns and destroying a joinable thread ends the
  // process.
  producer.join();
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(received[i], i) << "at " << i;
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
