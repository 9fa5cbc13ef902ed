#include "main_loop.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace tavrel::transcriber::linux_backend {

// A timer lives in the heap until it fires for the last time or, once invalidated, until its next
// due time comes round; the handle that scheduledTimer returns shares it but does not keep it
// scheduled. The block is never destroyed while it runs, even when it invalidates its own timer.
class EventLoop::LoopTimer final : public platform::Timer {
 public:
  LoopTimer(std::chrono::steady_clock::duration interval, bool repeats, std::function<void()> block)
      : interval_(interval), repeats_(repeats), block_(std::move(block)) {}

  void invalidate() override { valid_.store(false, std::memory_order_relaxed); }

  bool valid() const { return valid_.load(std::memory_order_relaxed); }
  bool repeats() const { return repeats_; }
  std::chrono::steady_clock::duration interval() const { return interval_; }
  void fire() { block_(); }

 private:
  const std::chrono::steady_clock::duration interval_;
  const bool repeats_;
  std::function<void()> block_;
  std::atomic<bool> valid_{true};
};

// Notifying under the lock: once the posted work has run, the poster has let go of the loop, so
// whoever owns the loop may destroy it then.
void EventLoop::async(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(work));
  wake_.notify_one();
}

std::shared_ptr<platform::Timer> EventLoop::scheduledTimer(double intervalSeconds, bool repeats,
                                                           std::function<void()> block) {
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, intervalSeconds)));
  auto timer = std::make_shared<LoopTimer>(interval, repeats, std::move(block));
  std::lock_guard lock(mutex_);
  scheduleLocked(std::chrono::steady_clock::now() + interval, timer);
  wake_.notify_one();
  return timer;
}

void EventLoop::scheduleLocked(TimePoint due, std::shared_ptr<LoopTimer> timer) {
  timers_.push_back(Scheduled{due, nextOrder_++, std::move(timer)});
  std::push_heap(timers_.begin(), timers_.end(), Later{});
}

void EventLoop::quit() {
  std::lock_guard lock(mutex_);
  quitting_ = true;
  wake_.notify_one();
}

void EventLoop::run() {
  std::unique_lock lock(mutex_);
  while (!quitting_) {
    const TimePoint now = std::chrono::steady_clock::now();
    // A timer that is due goes before posted work, so a steady stream of posts cannot hold a timer
    // back; a repeating timer is due again only one interval later, so posts are not held back
    // either.
    if (!timers_.empty() && timers_.front().due <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), Later{});
      Scheduled due = std::move(timers_.back());
      timers_.pop_back();
      if (!due.timer->valid()) continue;
      if (due.timer->repeats()) {
        // Fixed rate; after a stall the next firing is one interval from now, not a burst.
        TimePoint next = due.due + due.timer->interval();
        if (next <= now) next = now + due.timer->interval();
        scheduleLocked(next, due.timer);
      }
      lock.unlock();
      due.timer->fire();
      due.timer.reset();
      lock.lock();
      continue;
    }
    if (!posted_.empty()) {
      std::function<void()> work = std::move(posted_.front());
      posted_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // its captures are released outside the lock
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, timers_.front().due);
    }
  }
  quitting_ = false;
}

}  // namespace tavrel::transcriber::linux_backend
