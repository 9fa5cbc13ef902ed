// The main loop of the Linux backend: a queue of posted work and a heap of timers, both served on
// the thread that calls run().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform.h"

namespace tavrel::transcriber::linux_backend {

// Posted work runs one item at a time, in the order posted; a timer fires on the loop's thread at
// the earliest one interval after it was scheduled. Timers that fall due at the same instant fire
// in the order they were scheduled. With nothing to do the loop sleeps on a condition variable; it
// never returns on its own.
class EventLoop final : public platform::MainLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void async(std::function<void()> work) override;
  std::shared_ptr<platform::Timer> scheduledTimer(double intervalSeconds, bool repeats,
                                                  std::function<void()> block) override;
  void run() override;

  // Makes run() return once the item that is running now is done. Callable from any thread; the
  // program never calls it (it ends inside System::exitProcess), tests do.
  void quit();

 private:
  class LoopTimer;
  struct Scheduled {
    TimePoint due;
    std::uint64_t order;
    std::shared_ptr<LoopTimer> timer;
  };
  struct Later {
    bool operator()(const Scheduled& a, const Scheduled& b) const {
      return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
  };

  void scheduleLocked(TimePoint due, std::shared_ptr<LoopTimer> timer);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
  std::vector<Scheduled> timers_;  // a heap ordered by Later
  std::uint64_t nextOrder_ = 0;
  bool quitting_ = false;
};

}  // namespace tavrel::transcriber::linux_backend
