// A lock-free ring of samples from one producer thread to one consumer thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrel::transcriber::linux_backend {

// The storage is allocated once, up front; push and pop never allocate, lock or wait. The producer
// owns the write index and the consumer the read index; each publishes its own with release
// ordering and reads the other's with acquire ordering, so samples are visible before the index
// that covers them. When the ring is full, push keeps what fits and reports how much it took.
template <typename Sample>
class SampleRing {
 public:
  // Holds at least `minimumCapacity` samples (rounded up to a power of two).
  explicit SampleRing(std::size_t minimumCapacity)
      : capacity_(std::bit_ceil(std::max<std::size_t>(minimumCapacity, 2))),
        mask_(capacity_ - 1),
        storage_(std::make_unique_for_overwrite<Sample[]>(capacity_)) {}

  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Producer only. Returns the number of samples taken (fewer than `count` when full).
  std::size_t push(const Sample* samples, std::size_t count) {
    const std::uint64_t write = write_.load(std::memory_order_relaxed);
    const std::uint64_t read = read_.load(std::memory_order_acquire);
    const std::size_t room = capacity_ - static_cast<std::size_t>(write - read);
    const std::size_t taken = std::min(count, room);
    copyIn(static_cast<std::size_t>(write & mask_), samples, taken);
    write_.store(write + taken, std::memory_order_release);
    return taken;
  }

  // Consumer only. Moves up to `maximum` samples into `out`; returns how many.
  std::size_t pop(Sample* out, std::size_t maximum) {
    const std::uint64_t read = read_.load(std::memory_order_relaxed);
    const std::uint64_t write = write_.load(std::memory_order_acquire);
    const std::size_t taken = std::min(maximum, static_cast<std::size_t>(write - read));
    copyOut(static_cast<std::size_t>(read & mask_), out, taken);
    read_.store(read + taken, std::memory_order_release);
    return taken;
  }

  // Either side; a snapshot that may be stale by the time it is used.
  std::size_t size() const {
    return static_cast<std::size_t>(write_.load(std::memory_order_acquire) -
                                    read_.load(std::memory_order_acquire));
  }

 private:
  void copyIn(std::size_t at, const Sample* samples, std::size_t count) {
    const std::size_t first = std::min(count, capacity_ - at);
    std::copy_n(samples, first, storage_.get() + at);
    std::copy_n(samples + first, count - first, storage_.get());
  }
  void copyOut(std::size_t at, Sample* out, std::size_t count) const {
    const std::size_t first = std::min(count, capacity_ - at);
    std::copy_n(storage_.get() + at, first, out);
    std::copy_n(storage_.get(), count - first, out + first);
  }

  const std::size_t capacity_;
  const std::size_t mask_;
  const std::unique_ptr<Sample[]> storage_;
  // Each index on its own cache line, so the two threads do not share one.
  alignas(64) std::atomic<std::uint64_t> write_{0};
  alignas(64) std::atomic<std::uint64_t> read_{0};
};

}  // namespace tavrel::transcriber::linux_backend
