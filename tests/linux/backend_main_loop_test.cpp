// The Linux main loop: order of posted work, timers, invalidation and posts from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main_loop.h"

namespace tavrel::transcriber::linux_backend {
namespace {

using std::chrono::milliseconds;

// Runs the loop on the test's thread until quit is posted; everything recorded happens on it.
class MainLoopTest : public ::testing::Test {
 protected:
  // Blocks the test until a one-shot timer on the same loop quits it, so a test's own timers must
  // fall due well before the limit. The loop takes seconds: 150 ms becomes 0.15.
  void runFor(milliseconds limit) {
    auto stop = loop.scheduledTimer(std::chrono::duration<double>(limit).count(), false,
                                    [this] { loop.quit(); });
    loop.run();
  }

  EventLoop loop;
  std::vector<std::string> log;
};

// The first block posts "c" behind the already queued "after-a" and then carries on to "b", which
// gives a, b, after-a, c. Running posts inline would put "c" before "b".
TEST_F(MainLoopTest, PostedWorkRunsInOrderAndNeverInline) {
  loop.async([this] {
    log.push_back("a");
    loop.async([this] {
      log.push_back("c");
      loop.quit();
    });
    log.push_back("b");
  });
  loop.async([this] { log.push_back("after-a"); });
  // Posting alone runs nothing; the blocks wait for run().
  EXPECT_TRUE(log.empty());
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "after-a", "c"}));
}

TEST_F(MainLoopTest, TimersFireOnTheLoopThreadInDueOrder) {
  const auto loopThread = std::this_thread::get_id();
  bool allOnLoop = true;
  auto note = [&](std::string name) {
    // The name is copied because the parameter is gone by the time the timer fires; the log and
    // the flag outlive the run and are shared by reference.
    return [&, name] {
      allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
      log.push_back(name);
    };
  };
  // Scheduled with the longest delay first, so firing in order of creation would fail; the two 20
  // ms timers must still keep the order in which they were made.
  auto later = loop.scheduledTimer(0.06, false, note("60ms"));
  auto first = loop.scheduledTimer(0.02, false, note("20ms-first"));
  auto second = loop.scheduledTimer(0.02, false, note("20ms-second"));
  auto zero = loop.scheduledTimer(0.0, false, note("0ms"));
  runFor(milliseconds(150));
  EXPECT_TRUE(allOnLoop);
  EXPECT_EQ(log, (std::vector<std::string>{"0ms", "20ms-first", "20ms-second", "60ms"}));
}

TEST_F(MainLoopTest, TimerFiresNoEarlierThanItsInterval) {
  // Read before scheduling, so the measured span can't come out shorter than the timer's own wait.
  const auto scheduled = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point fired;
  auto timer = loop.scheduledTimer(0.05, false, [&] {
    fired = std::chrono::steady_clock::now();
    loop.quit();
  });
  loop.run();
  EXPECT_GE(fired - scheduled, milliseconds(50));
}

TEST_F(MainLoopTest, RepeatingTimerKeepsFiringUntilInvalidatedFromItsOwnBlock) {
  int ticks = 0;
  // Declared ahead of the assignment because the block captures the handle by reference to
  // invalidate it; the block first runs inside runFor, when the handle is set.
  std::shared_ptr<platform::Timer> timer;
  timer = loop.scheduledTimer(0.005, true, [&] {
    if (++ticks == 3) timer->invalidate();
  });
  // 100 ms leaves room for about twenty ticks of 5 ms, so a timer that survived its invalidation
  // would push the count past 3.
  runFor(milliseconds(100));
  EXPECT_EQ(ticks, 3);
}

TEST_F(MainLoopTest, InvalidatedTimerNeverFiresAndADroppedHandleKeepsItScheduled) {
  bool invalidatedFired = false;
  bool droppedFired = false;
  auto invalidated = loop.scheduledTimer(0.01, false, [&] { invalidatedFired = true; });
  (void)loop.scheduledTimer(0.01, false, [&] { droppedFired = true; });
  // Invalidated before the loop has run at all, while the timer is still pending.
  invalidated->invalidate();
  runFor(milliseconds(60));
  EXPECT_FALSE(invalidatedFired);
  EXPECT_TRUE(droppedFired);
}

TEST_F(MainLoopTest, IdleLoopWaitsForPostsFromOtherThreadsAndKeepsEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPostsEach = 500;
  // Sized up front and written only by blocks on the loop's thread, so it needs no lock.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> remaining{kThreads * kPostsEach};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      // Starts after the loop has gone idle, so the first post has to wake it.
      std::this_thread::sleep_for(milliseconds(20));
      for (int i = 0; i < kPostsEach; ++i) {
        loop.async([&, t, i] {
          seen[t].push_back(i);
          // Counts down from 2000 across all four threads; the last block to run, whichever thread
          // posted it, ends the loop.
          if (--remaining == 0) loop.quit();
        });
      }
    });
  }
  loop.run();
  // A poster may still be returning from its last post when the loop quits, and destroying a
  // joinable thread would terminate the process.
  for (auto& poster : posters) poster.join();
  for (const auto& perThread : seen) {
    ASSERT_EQ(perThread.size(), static_cast<std::size_t>(kPostsEach));
    // Order is promised only within one thread's posts; how the threads interleave is left open.
    for (int i = 0; i < kPostsEach; ++i) EXPECT_EQ(perThread[i], i);
  }
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
