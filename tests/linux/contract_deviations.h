// The deviations of a contract test run over several engines: where an engine keeps a promise only
// in part. Each is recorded with every case that runs for that engine, so that the report says how
// the engine passed.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace tavrel::test {

// A deviation that `skips` leaves the cases of its promise out for that engine; the others are
// kept by the cases as they are written.
struct Deviation {
  const char* engine;
  const char* promise;
  const char* what;
  bool skips;
};

// Records each of `engine`'s deviations as a property of the running test.
inline void recordDeviations(std::span<const Deviation> deviations, const std::string& engine) {
  for (const Deviation& d : deviations) {
    if (engine == d.engine) ::testing::Test::RecordProperty(d.promise, d.what);
  }
}

}  // namespace tavrel::test
