// Replaces the global operator new of the test binary that includes this header (include it in
// one source file only) with one that counts, per thread, the allocations made while counting is
// switched on. Used to prove that the audio thread allocates nothing for a quiet buffer.
#pragma once

#include <cstdlib>
#include <new>

namespace tavrel::test_support {

inline thread_local bool countingAllocations = false;
inline thread_local long allocationCount = 0;

// Counts the allocations the calling thread makes while `work` runs.
template <typename Work>
long allocationsDuring(Work&& work) {
  const long before = allocationCount;
  countingAllocations = true;
  work();
  countingAllocations = false;
  return allocationCount - before;
}

}  // namespace tavrel::test_support

void* operator new(std::size_t size) {
  if (tavrel::test_support::countingAllocations) ++tavrel::test_support::allocationCount;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
