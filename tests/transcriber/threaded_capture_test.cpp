// Buffers fed into the tap from a real second thread while the main loop runs, as the audio
// thread would. Under ThreadSanitizer these prove that the tap touches no session state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness.h"

namespace tavrel::sim {
namespace {

// Feeds buffers as fast as it can until stopped, from its own thread.
class AudioThread {
 public:
  AudioThread(SimAudio& audio, SimBuffer buffer)
      : thread_([this, &audio, buffer = std::move(buffer)] {
          while (!stop_.load()) {
            if (audio.deliver(buffer)) delivered_.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~AudioThread() { join(); }
  void join() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int delivered() const { return delivered_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> delivered_{0};
  std::thread thread_;
};

// Hands one buffer at a time to a real audio thread and waits until the tap has returned, so
// that the buffers land at exact virtual times although the tap runs on another thread.
class LockstepAudioThread {
 public:
  explicit LockstepAudioThread(SimAudio& audio)
      : thread_([this, &audio] {
          std::unique_lock lock(mutex_);
          for (;;) {
            wake_.wait(lock, [this] { return next_ != nullptr || quit_; });
            if (quit_) return;
            const SimBuffer* buffer = next_;
            lock.unlock();
            audio.deliver(*buffer);
            lock.lock();
            next_ = nullptr;
            done_.notify_all();
          }
        }) {}
  ~LockstepAudioThread() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void deliverAndWait(const SimBuffer& buffer) {
    std::unique_lock lock(mutex_);
    next_ = &buffer;
    wake_.notify_all();
    done_.wait(lock, [this] { return next_ == nullptr; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const SimBuffer* next_ = nullptr;
  bool quit_ = false;
  std::thread thread_;
};

TEST(ThreadedCapture, LockstepBuffersOnTheAudioThreadKeepExactTimes) {
  Harness h;
  LockstepAudioThread audio(h.sim.audio);
  const SimBuffer loud = SimBuffer::loud(), quiet = SimBuffer::quiet();
  for (int i = 1; i <= 80; ++i) {
    h.sim.mainLoop.at(0.1 * i, [&, i] { audio.deliverAndWait(i <= 10 ? loud : quiet); });
  }
  h.finalAfterEndAudio("go cue one", 0.2);
  h.run();
  // Last mark at 1.0, audio ended at the tick at 2.4, final 0.2 s later.
  EXPECT_EQ(h.lines(),
            (std::vector<StampedLine>{at(0, R"({"type":"ready"})"),
                                      at(2.6, R"({"type":"final","transcript":"go cue one"})"),
                                      at(2.6, R"({"type":"ended"})")}));
  EXPECT_EQ(h.sim.speech.requests.at(0)->appended.load(), 24) << "buffers up to the tick at 2.4";
}

TEST(ThreadedCapture, FreeRunningSpeechEndsWithTheFinal) {
  Harness h;
  h.sim.mainLoop.setRealTimeWaitPerStep(std::chrono::microseconds(300));
  h.finalAfterEndAudio("go cue one", 0.2);
  AudioThread audio(h.sim.audio, SimBuffer::loud());
  h.run();
  audio.join();
  // How long the voice lasts in virtual time depends on the scheduler; how the run ends does not.
  EXPECT_EQ(h.events.texts(),
            (std::vector<std::string>{R"({"type":"ready"})",
                                      R"({"type":"final","transcript":"go cue one"})",
                                      R"({"type":"ended"})"}));
  EXPECT_LE(h.sim.mainLoop.exitTime(), 12.4);
  EXPECT_TRUE(h.session->hasHeardVoice());
  EXPECT_GT(audio.delivered(), 0);
  EXPECT_EQ(h.sim.speech.requests.at(0)->appended.load(), audio.delivered());
}

TEST(ThreadedCapture, QuietFromTheAudioThreadIsNoSpeech) {
  Harness h;
  h.sim.mainLoop.setRealTimeWaitPerStep(std::chrono::microseconds(300));
  AudioThread audio(h.sim.audio, SimBuffer::quiet());
  h.run();
  audio.join();
  EXPECT_EQ(h.lines().back(), at(12.2, R"({"type":"ended"})"));
  EXPECT_FALSE(h.session->hasHeardVoice());
}

TEST(ThreadedCapture, StopLineFromAnotherThreadWhileAudioFlows) {
  Harness h;
  h.sim.mainLoop.setRealTimeWaitPerStep(std::chrono::microseconds(300));
  AudioThread audio(h.sim.audio, SimBuffer::loud());
  // The stop watcher posts from its own thread, with no reference to the session.
  std::thread watcher([&h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    h.sim.mainLoop.async([&h] { h.session->endAudio(); });
  });
  h.run();
  watcher.join();
  audio.join();
  const auto texts = h.events.texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts.front(), R"({"type":"ready"})");
  EXPECT_EQ(texts[texts.size() - 2],
            R"({"type":"error","message":"Speech recognition timed out"})");
  EXPECT_EQ(texts.back(), R"({"type":"ended"})");
}

TEST(ThreadedCapture, CaptureStoppingOnTheAudioThreadEndsTheRunOnce) {
  Harness h;
  h.sim.mainLoop.setRealTimeWaitPerStep(std::chrono::microseconds(300));
  AudioThread audio(h.sim.audio, SimBuffer::loud());
  // The engine's own thread notices the loss while buffers still flow, and tries twice.
  std::atomic<bool> reported{false};
  std::thread engineThread([&h, &reported] {
    while (!h.sim.audio.running.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    h.sim.audio.stopByItself(transcriber::platform::ErrorReason::serverLost, "Connection reset");
    h.sim.audio.stopByItself(transcriber::platform::ErrorReason::deviceRemoved, "");
    reported = true;
  });
  // However slowly that thread is scheduled, virtual time waits for it at 1 s, so that the loss
  // always comes while listening rather than after the 12 s limit.
  (void)h.sim.mainLoop.scheduledTimer(1.0, false, [&reported] {
    while (!reported.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  });
  h.run();
  engineThread.join();
  audio.join();
  const auto texts = h.events.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], R"({"type":"ready"})");
  EXPECT_EQ(
      texts[1],
      R"({"type":"error","message":"Lost the connection to the sound server: Connection reset"})");
  EXPECT_EQ(texts[2], R"({"type":"ended"})");
}

// A headset switching profile while buffers flow: the engine's own thread posts the change, the
// main thread starts capture again, and the audio thread goes on feeding the new engine.
TEST(ThreadedCapture, ConfigurationChangeOnTheEngineThreadWhileAudioFlows) {
  Harness h;
  h.sim.mainLoop.setRealTimeWaitPerStep(std::chrono::microseconds(300));
  h.sim.audio.channelCount = 2;
  h.finalAfterEndAudio("go cue one", 0.2);
  AudioThread audio(h.sim.audio, SimBuffer::constant(0.5f, 1024, 2));
  std::atomic<bool> changed{false};
  std::thread engineThread([&h, &changed] {
    while (!h.sim.audio.running.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    h.sim.audio.changeConfiguration(16000.0, 2);
    changed = true;
  });
  (void)h.sim.mainLoop.scheduledTimer(1.0, false, [&changed] {
    while (!changed.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  });
  h.run();
  engineThread.join();
  audio.join();
  EXPECT_EQ(h.events.texts(),
            (std::vector<std::string>{R"({"type":"ready"})",
                                      R"({"type":"final","transcript":"go cue one"})",
                                      R"({"type":"ended"})"}));
  EXPECT_EQ(h.sim.audio.enginesMade, 2);
  EXPECT_EQ(h.sim.speech.requests.at(0)->refused.load(), 0);
  EXPECT_EQ(h.sim.speech.requests.at(0)->appended.load(), audio.delivered());
}

}  // namespace
}  // namespace tavrel::sim
