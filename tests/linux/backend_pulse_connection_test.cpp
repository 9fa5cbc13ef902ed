// The connection's loop thread and the first lock the main thread takes right after starting it.
// The loop's thread sets up libpulse's own per-thread record as it starts, and the main thread's
// first lock asks for its own record too; under ThreadSanitizer both must be seen in order, so
// each connection here is locked the moment it exists. No sound server is needed: nothing
// connects.
#include <gtest/gtest.h>

#include <cstdint>

#include "pulse_connection.h"

namespace tavrel::transcriber::linux_backend {
namespace {

struct IgnoringListener final : PulseConnection::Listener {
  void contextGoneLocked(int) override {}
  void sourceRemovedLocked(std::uint32_t) override {}
};

TEST(PulseConnection, LocksRightAfterItsLoopStarts) {
  // That start-up happens once in a process, so only the first connection can meet it: this
  // test runs in a process of its own (CTest runs each test alone).
  IgnoringListener listener;
  PulseConnection connection(listener);
  ASSERT_TRUE(connection.hasLoop());
  EXPECT_EQ(connection.locked([&] { return connection.context(); }), nullptr);
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
