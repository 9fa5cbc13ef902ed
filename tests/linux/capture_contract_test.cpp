// What every capture engine promises the core, run over each engine in the same table: the
// simulator's (tests/sim) and the libpulse one against a private sound server.
//
// Each engine comes with a rig that makes audio arrive at its input (a count that rises by one
// step a frame, or silence) and makes its microphone go away. The promises:
// - the tap's buffers arrive in order, each of the tap's size, with nothing lost between them;
// - capture that stops by itself reaches the capture-stopped handler once, however many ways
//   the platform tells of it, and the engine no longer runs;
// - after a stop the core asked for, the handler is never called;
// - quiet buffers allocate nothing on the thread that runs the tap.
// Where an engine keeps a promise only in part, the deviation is listed in the table below.
//
// Threads: the test's own thread drives the engine; the tap runs on the engine's audio thread
// (the simulator's runs it on the test's thread) and writes only the preallocated TapRecord.
// The libpulse rig needs a server whose default source is the pipe source named in its
// environment: tests/e2e/test_capture_contract.py starts one per case. Counts allocations per
// thread, so it is a binary of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "contract_deviations.h"
#include "pulse_capture.h"
#include "sim_platform.h"

extern char** environ;

namespace tavrel::transcriber::linux_backend {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kTapFrames = 1024;
constexpr double kRate = 48000.0;
// Each frame of the rising count is one step above the last; 2^-20 keeps every value exact in a
// float for far longer than a test runs.
constexpr float kStep = 1.0f / 1048576.0f;
constexpr std::uint32_t kRampFrames = 24 * kTapFrames;  // about half a second
constexpr int kWarmUpBuffers = 3;  // the first buffers may still meet one-time set-up
constexpr int kCountedBuffers = 20;

// What the tap saw. Written on the audio thread only, into storage made before the start.
struct TapRecord {
  explicit TapRecord(std::size_t capacity) : samples(capacity) {}
  std::vector<float> samples;  // the first channel of every buffer, one after the other
  std::atomic<std::size_t> frames{0};
  std::atomic<int> buffers{0};
  std::atomic<int> wrongSizes{0};  // buffers of another frame count than the tap's
  std::atomic<long> allocations{-1};
  long allocationBase = 0;
  std::atomic<bool> countingFromNow{false};
  int countStart = 0;
};

// Drives one engine's platform.
class CaptureRig {
 public:
  virtual ~CaptureRig() = default;
  virtual platform::AudioFramework& framework() = 0;
  // Frames of the rising count, or of silence, arrive at the first channel of the input, about
  // as fast as the real rate or faster.
  virtual void sendRamp(std::uint32_t frames) = 0;
  virtual void sendQuiet(std::uint32_t frames) = 0;
  // The microphone goes away while it may be recorded.
  virtual void removeMicrophone() = 0;
  // Waits up to the time for `done`; the simulator's work is done when its call returns.
  template <typename Done>
  bool waitFor(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit * slowness();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // How long to keep watching for a call that must not come.
  virtual std::chrono::milliseconds quietPeriod() const = 0;
  // Called once the engine is made, before its first use.
  virtual void settle() {}

 private:
  static int slowness() { return std::getenv("TAVREL_SANITIZE") ? 4 : 1; }
};

// The simulator's engine: the rig plays the audio thread, calling its tap directly.
class SimRig final : public CaptureRig {
 public:
  SimRig() { audio_.sampleRate = kRate; }
  platform::AudioFramework& framework() override { return audio_; }
  void sendRamp(std::uint32_t frames) override {
    for (std::uint32_t at = 0; at < frames; at += kTapFrames) {
      std::vector<float> block(kTapFrames);
      for (std::uint32_t i = 0; i < kTapFrames; ++i) block[i] = ramp_ += kStep;
      audio_.deliver(sim::SimBuffer({block}));
    }
  }
  void sendQuiet(std::uint32_t frames) override {
    // Made before any is delivered: the delivery alone is the audio thread's work.
    std::vector<sim::SimBuffer> buffers(frames / kTapFrames, sim::SimBuffer::quiet(kTapFrames));
    for (const auto& buffer : buffers) audio_.deliver(buffer);
  }
  void removeMicrophone() override {
    // As a real server does, the loss is told twice: the device went, and the stream with it.
    audio_.stopByItself(platform::ErrorReason::deviceRemoved, "removed");
    audio_.stopByItself(platform::ErrorReason::streamFailed, "stream gone");
  }
  std::chrono::milliseconds quietPeriod() const override { return 0ms; }

 private:
  sim::CallLog log_;
  sim::SimAudio audio_{log_};
  float ramp_ = 0;
};

// The libpulse engine against a private server whose default source is a pipe source of one
// float channel at 48 kHz: what the rig writes into its FIFO is what the source records, sample
// for sample.
class PulseRig final : public CaptureRig {
 public:
  PulseRig() : framework_(makePulseAudioFramework()) {
    const char* fifo = std::getenv("TAVREL_CONTRACT_FIFO");
    fd_ = fifo ? ::open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  }
  ~PulseRig() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool usable() const { return fd_ >= 0; }
  platform::AudioFramework& framework() override { return *framework_; }
  void sendRamp(std::uint32_t frames) override {
    std::vector<float> block(kTapFrames);
    std::uint32_t written = 0;
    for (std::uint32_t at = 0; at < frames; at += kTapFrames) {
      for (float& sample : block) sample = ramp_ += kStep;
      write(block, ++written > kCushionBlocks);
    }
  }
  void sendQuiet(std::uint32_t frames) override {
    const std::vector<float> block(kTapFrames, 0.0f);
    for (std::uint32_t at = 0; at < frames; at += kTapFrames) write(block, true);
  }
  void removeMicrophone() override {
    // The server moves the stream to the monitor of its output and tells that the source went.
    const char* argv[] = {"pactl", "unload-module", "module-pipe-source", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "pactl", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::chrono::milliseconds quietPeriod() const override { return 1500ms; }
  // As in the program, where the format is read only after the permission answers: the engine's
  // loop thread has set itself up first. libpulse publishes what that set-up creates through
  // atomics that ThreadSanitizer cannot see, so a first call racing with it is reported there.
  void settle() override { std::this_thread::sleep_for(300ms); }

 private:
  // A count starts with this many blocks at once (170 ms; the FIFO holds 16): the FIFO is empty
  // before it, and a writer paced from the first block leaves a server that reads at the real
  // rate one block ahead, so that a writer held up for a few tens of milliseconds on a busy
  // machine made PipeWire fill the count's third block with silence.
  static constexpr std::uint32_t kCushionBlocks = 8;

  // One block of 4096 bytes, the FIFO's atomic size, then (when `paced`) a pause for half its
  // length, so twice the real rate: a server that reads the FIFO at the real rate (PipeWire)
  // finds it full and never fills a gap with silence; one that reads it as it comes (PulseAudio)
  // passes it on a little early.
  void write(const std::vector<float>& block, bool paced) {
    const auto bytes = block.size() * sizeof(float);
    for (;;) {
      const ssize_t written = ::write(fd_, block.data(), bytes);
      if (written == static_cast<ssize_t>(bytes)) break;
      ASSERT_TRUE(written < 0 && (errno == EAGAIN || errno == EINTR)) << "FIFO write failed";
      pollfd wait{fd_, POLLOUT, 0};
      ::poll(&wait, 1, 20);
    }
    if (!paced) return;
    std::this_thread::sleep_for(std::chrono::microseconds(
        static_cast<long>(0.5e6 * static_cast<double>(block.size()) / kRate)));
  }

  std::unique_ptr<platform::AudioFramework> framework_;
  int fd_ = -1;
  float ramp_ = 0;
};

using tavrel::test::Deviation;

constexpr Deviation kDeviations[] = {
    {"pulse", "buffers",
     "buffers are reassembled to exactly the tap's size from the server's "
     "fragments, and carry the source's first channel alone, whatever the format's count",
     false},
    {"sim", "buffers", "buffers are handed over as the test makes them; no reassembly", false},
    {"pulse", "tap", "installTapOnBus never refuses: a tap that does not fit fails the start",
     false},
    {"sim", "stopped once",
     "the once is per handler set, not per start; a scripted race "
     "(stopsByItselfDuringStop) calls it from inside stop, for the core's race tests",
     false},
};

class CaptureContract : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string engine = GetParam();
    tavrel::test::recordDeviations(kDeviations, engine);
    if (engine == "sim") {
      rig_ = std::make_unique<SimRig>();
    } else {
      auto pulse = std::make_unique<PulseRig>();
      if (!pulse->usable()) {
        GTEST_SKIP() << "needs a private server: run by tests/e2e/test_capture_contract.py";
      }
      rig_ = std::move(pulse);
    }
    engine_ = rig_->framework().makeAudioEngine();
    rig_->settle();
  }

  void TearDown() override {
    if (!engine_) return;
    engine_->stop();
    if (tapInstalled_) engine_->inputNode().removeTapOnBus(0);
  }

  // Installs a tap that records into `record_` and starts the engine.
  void start() {
    platform::AudioInputNode& input = engine_->inputNode();
    std::shared_ptr<platform::AudioFormat> format = input.inputFormatForBus(0);
    ASSERT_EQ(format->sampleRate(), kRate);
    auto record = record_;
    std::shared_ptr<platform::Error> error;
    ASSERT_TRUE(input.installTapOnBus(
        0, kTapFrames, format,
        [record](const platform::PcmBuffer& buffer) {
          const std::uint32_t n = buffer.frameLength();
          if (n != kTapFrames) ++record->wrongSizes;
          const float* first = buffer.floatChannelData()[0];
          const std::size_t at = record->frames.load();
          for (std::uint32_t i = 0; i < n && at + i < record->samples.size(); ++i) {
            record->samples[at + i] = first[i];
          }
          record->frames = at + n;
          const int count = ++record->buffers;
          if (record->countingFromNow.exchange(false)) record->countStart = count;
          if (record->countStart > 0 && count == record->countStart + kWarmUpBuffers) {
            record->allocationBase = test_support::allocationCount;
            test_support::countingAllocations = true;
          } else if (record->countStart > 0 &&
                     count == record->countStart + kWarmUpBuffers + kCountedBuffers) {
            test_support::countingAllocations = false;
            record->allocations = test_support::allocationCount - record->allocationBase;
          }
        },
        &error));
    tapInstalled_ = true;
    engine_->setCaptureStoppedHandler([this](std::shared_ptr<platform::Error> e) {
      stoppedReason_ = e ? e->reason() : platform::ErrorReason::unspecified;
      ++stopped_;
    });
    ASSERT_TRUE(engine_->prepare(&error));
    ASSERT_TRUE(engine_->startAndReturnError(&error))
        << (error ? error->localizedDescription() : std::string("no description"));
  }

  std::unique_ptr<CaptureRig> rig_;
  std::unique_ptr<platform::AudioEngine> engine_;
  std::shared_ptr<TapRecord> record_ = std::make_shared<TapRecord>(4 * kRampFrames);
  bool tapInstalled_ = false;
  std::atomic<int> stopped_{0};
  std::atomic<platform::ErrorReason> stoppedReason_{platform::ErrorReason::unspecified};
};

TEST_P(CaptureContract, TapBuffersArriveInOrderWholeAndWithNothingLost) {
  ASSERT_NO_FATAL_FAILURE(start());
  rig_->sendRamp(kRampFrames);
  // The count's last value, once arrived, means every frame before it has passed the tap.
  const float last = kStep * kRampFrames;
  auto arrived = [&] {
    const std::size_t n = record_->frames.load();
    return std::find(record_->samples.begin(), record_->samples.begin() + n, last) !=
           record_->samples.begin() + n;
  };
  rig_->sendQuiet(2 * kTapFrames);  // pushes the last part of the count out of a partial buffer
  ASSERT_TRUE(rig_->waitFor(arrived, 5000ms)) << record_->frames.load() << " frames";
  EXPECT_EQ(record_->wrongSizes.load(), 0);

  // Every value of the count, in order, each once. Silence may come between them: a server that
  // finds its source's FIFO empty for a moment records silence there (PipeWire does), and it is
  // no frame of the count lost. A frame dropped, repeated or moved shows as a value out of turn.
  const std::size_t n = record_->frames.load();
  std::size_t at = 0;
  std::size_t silence = 0;
  for (std::uint32_t i = 0; i < kRampFrames; ++i) {
    while (at < n && record_->samples[at] == 0.0f) {
      ++at;
      silence += i > 0;
    }
    ASSERT_LT(at, n) << "the count ends after " << i << " frames";
    ASSERT_EQ(record_->samples[at], kStep * static_cast<float>(i + 1))
        << "frame " << i << " of the count, at " << at << " of what the tap saw, after " << silence
        << " frames of silence within the count";
    ++at;
  }
}

TEST_P(CaptureContract, CaptureThatStopsByItselfIsToldOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  rig_->sendQuiet(4 * kTapFrames);
  ASSERT_TRUE(rig_->waitFor([&] { return record_->buffers.load() > 0; }, 5000ms));
  ASSERT_NO_FATAL_FAILURE(rig_->removeMicrophone());
  ASSERT_TRUE(rig_->waitFor([&] { return stopped_.load() > 0; }, 5000ms));
  std::this_thread::sleep_for(rig_->quietPeriod());
  EXPECT_EQ(stopped_.load(), 1);
  EXPECT_EQ(stoppedReason_.load(), platform::ErrorReason::deviceRemoved);
  EXPECT_FALSE(engine_->isRunning());
}

TEST_P(CaptureContract, AStopTheCoreAskedForIsNeverTold) {
  ASSERT_NO_FATAL_FAILURE(start());
  rig_->sendQuiet(4 * kTapFrames);
  ASSERT_TRUE(rig_->waitFor([&] { return record_->buffers.load() > 0; }, 5000ms));
  engine_->stop();
  EXPECT_FALSE(engine_->isRunning());
  ASSERT_NO_FATAL_FAILURE(rig_->removeMicrophone());
  std::this_thread::sleep_for(rig_->quietPeriod());
  EXPECT_EQ(stopped_.load(), 0);
}

TEST_P(CaptureContract, QuietBuffersAllocateNothingOnTheTapsThread) {
  ASSERT_NO_FATAL_FAILURE(start());
  record_->countingFromNow = true;
  rig_->sendQuiet((kWarmUpBuffers + kCountedBuffers + 4) * kTapFrames);
  ASSERT_TRUE(rig_->waitFor([&] { return record_->allocations.load() >= 0; }, 5000ms))
      << record_->buffers.load() << " buffers";
  EXPECT_EQ(record_->allocations.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, CaptureContract, ::testing::Values("sim", "pulse"),
                         [](const auto& row) { return std::string(row.param); });

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
