// The main loop, main queue, timers and background queue of the macOS backend.
#pragma once

#include <functional>
#include <memory>

#include "platform.h"

namespace tavrel::transcriber::apple {

// The main thread's run loop serves both the main queue and the timers: posted work goes through
// dispatch to the main queue, timers are scheduled on the main run loop, and run() spins the
// run loop itself. Parking the main thread in dispatch's own main function instead would starve
// the run-loop timers, so the two are never mixed.
class RunLoopMainLoop final : public platform::MainLoop {
 public:
  void async(std::function<void()> work) override;
  std::shared_ptr<platform::Timer> scheduledTimer(double intervalSeconds, bool repeats,
                                                  std::function<void()> block) override;
  [[noreturn]] void run() override;
};

// The shared global queue of user-initiated priority.
class GlobalBackgroundQueue final : public platform::BackgroundQueue {
 public:
  void async(std::function<void()> work) override;
};

}  // namespace tavrel::transcriber::apple
