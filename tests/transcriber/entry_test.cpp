// The process entry's last resort: memory or a thread that cannot be had on the main thread still
// ends the run with an "error" Event, "ended" and exit status 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "entry.h"
#include "event_capture.h"
#include "event_stream.h"
#include "messages.h"
#include "sim_platform.h"

namespace tavrel::sim {
namespace {

using transcriber::platform::kSpeechAuthorized;

const std::string kReady = R"({"type":"ready"})";
const std::string kEnded = R"({"type":"ended"})";
const std::string kNotEnoughMemory =
    R"({"type":"error","message":"Not enough memory is available"})";

// The stop watcher's input: a pipe that stays open and silent while the run lasts.
struct SilentInput {
  SilentInput() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    file = ::fdopen(fds[0], "r");
    writeFd = fds[1];
  }
  ~SilentInput() {
    if (writeFd >= 0) ::close(writeFd);
    std::fclose(file);
  }
  std::FILE* file = nullptr;
  int writeFd = -1;
};

// One run of the real entry on the simulated platform, quiet buffers coming in.
struct EntryRun {
  SilentInput input;  // outlives the platform, whose background queue joins the watcher
  SimPlatform sim;
  EventCapture events{sim.mainLoop};
  std::optional<int> exitStatus;

  EntryRun() {
    sim.permissions.speech = {kSpeechAuthorized, 0.05};
    for (int i = 1; i <= 30; ++i) {
      sim.mainLoop.at(0.1 * i, [this] { sim.audio.deliver(SimBuffer::quiet()); });
    }
  }
  ~EntryRun() {
    // The watcher reads the end of its input and returns; its hand-off is never run.
    ::close(input.writeFd);
    input.writeFd = -1;
    transcriber::session.reset();
  }

  // With `background`, the stop watcher is started there instead of on the simulator's queue.
  void run(transcriber::platform::BackgroundQueue* background = nullptr) {
    transcriber::platform::Platform platform{
        sim.mainLoop,    background ? *background : sim.background,
        sim.clock,       sim.system,
        sim.permissions, sim.audio,
        sim.speech};
    try {
      transcriber::runSpeechTranscriber(platform, input.file, events.fd());
    } catch (const ProcessExit& exit) {
      exitStatus = exit.status;
    }
    events.drain(sim.clock.micros());
  }
};

struct ShortageCase {
  const char* name;
  double at;  // virtual seconds; the answer to the permission prompt comes at 0.05, "ready" then
  std::function<void()> fail;
  std::vector<std::string> expected;
};

void PrintTo(const ShortageCase& c, std::ostream* os) {
  *os << c.name;
}

class LastResort : public ::testing::TestWithParam<ShortageCase> {};

TEST_P(LastResort, EndsTheRunWithAnErrorAndEnded) {
  const auto& c = GetParam();
  EntryRun run;
  run.sim.mainLoop.at(c.at, c.fail);
  run.run();
  EXPECT_EQ(run.events.texts(), c.expected);
  EXPECT_TRUE(run.events.pending().empty());
  EXPECT_EQ(run.exitStatus, 0);
}

const auto throwBadAlloc = [] { throw std::bad_alloc(); };
// What std::thread throws when the system will not start another thread.
const auto threadStartFails = [] {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
};

INSTANTIATE_TEST_SUITE_P(
    Shortages, LastResort,
    ::testing::Values(
        ShortageCase{"AllocationBeforeReady", 0.01, throwBadAlloc, {kNotEnoughMemory, kEnded}},
        ShortageCase{
            "AllocationWhileListening", 1.0, throwBadAlloc, {kReady, kNotEnoughMemory, kEnded}},
        ShortageCase{
            "ThreadStartWhileListening", 1.0, threadStartFails, {kReady, kNotEnoughMemory, kEnded}},
        ShortageCase{
            "NoMemoryToMapWhileListening",
            1.0,
            [] { throw std::system_error(std::make_error_code(std::errc::not_enough_memory)); },
            {kReady, kNotEnoughMemory, kEnded}}),
    [](const auto& p) { return std::string(p.param.name); });

// A background queue that cannot start the stop watcher's thread, as std::thread fails when the
// system has no memory for another stack.
class NoThreadQueue final : public transcriber::platform::BackgroundQueue {
 public:
  void async(std::function<void()>) override {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
};

TEST(LastResort, StopWatcherThatCannotStartEndsTheRunAtOnce) {
  EntryRun run;
  NoThreadQueue noThreads;
  run.run(&noThreads);
  EXPECT_EQ(run.events.texts(), (std::vector<std::string>{kNotEnoughMemory, kEnded}));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.sim.clock.micros(), 0);
}

TEST(LastResort, TheLineIsTheEventWritersOwn) {
  EntryRun run;
  run.sim.mainLoop.at(0.01, throwBadAlloc);
  run.run();
  ASSERT_FALSE(run.events.texts().empty());
  EXPECT_EQ(run.events.texts().front() + "\n",
            transcriber::formatEvent("error", {}, transcriber::messages::kNotEnoughMemory));
}

// Other failures are faults of the program, not of the machine: they are not passed off as a
// lack of memory.
TEST(LastResort, LeavesOtherExceptionsAlone) {
  const std::vector<std::function<void()>> faults = {
      [] { throw std::runtime_error("a fault"); },
      [] { throw std::system_error(std::make_error_code(std::errc::invalid_argument)); },
  };
  for (const auto& fault : faults) {
    EntryRun run;
    run.sim.mainLoop.at(1.0, fault);
    EXPECT_ANY_THROW(run.run());
    run.events.drain(run.sim.clock.micros());
    EXPECT_EQ(run.events.texts(), std::vector<std::string>{kReady});
  }
}

// The stop watcher's read over the standard inputs that hosts hand over: a pipe, blocking or made
// non-blocking by the host (as event loops do). Nothing yet is no end: the line, or the end of
// input, is what stops the read, and the host's flags on the descriptor stay as they were.
class StopLineRead : public ::testing::TestWithParam<bool> {};

TEST_P(StopLineRead, WaitsForTheLineOrTheEndWhateverTheDescriptorsMode) {
  const bool nonBlocking = GetParam();
  for (const bool endsWithLine : {true, false}) {
    SCOPED_TRACE(endsWithLine ? "a line" : "the end of input");
    SilentInput input;
    const int readFd = fileno(input.file);
    if (nonBlocking) {
      ASSERT_EQ(::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK), 0);
    }
    auto read = std::async(std::launch::async, [&] { transcriber::discardOneLine(input.file); });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the read ended with nothing to read yet";
    ASSERT_EQ(::write(input.writeFd, "stop", 4), 4);
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the read ended before the line end";
    if (endsWithLine) {
      ASSERT_EQ(::write(input.writeFd, "\n", 1), 1);
    } else {
      ::close(input.writeFd);
      input.writeFd = -1;
    }
    const bool ended = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the read went on after what stops it";
    if (!ended && input.writeFd >= 0) {
      ::close(input.writeFd);  // lets the read end, so that the test itself ends
      input.writeFd = -1;
    }
    EXPECT_EQ((::fcntl(readFd, F_GETFL) & O_NONBLOCK) != 0, nonBlocking);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StopLineRead, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "NonBlocking" : "Blocking"; });

}  // namespace
}  // namespace tavrel::sim
