// Test doubles for the offline recogniser: a scripted decoder, a loader that waits at a gate, and a
// collector of what the result handler was given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "offline_recognizer.h"
#include "pulse_capture.h"

namespace tavrel::transcriber::linux_backend::testing {

// A door the loader (or a slow decoder) waits behind until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  // The waiter has gone through; tests wait for it so that no loader or decoder outlives them.
  void markLoaded() {
    {
      std::lock_guard lock(mutex_);
      loaded_ = true;
    }
    changed_.notify_all();
  }
  void waitLoaded() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return loaded_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool loaded_ = false;
};

// How long a scripted decoder's work takes.
struct DecoderPace {
  // A last pass that takes as long as the test wants: endUtterance waits here when given.
  std::shared_ptr<Gate> endUtteranceGate;
  // A busy machine: each call of processRaw takes this long.
  std::chrono::milliseconds processDelay{0};
  // One call of processRaw that takes as long as the test wants (a final pass run while the audio
  // goes on): the first call that would bring the count fed to heldCallAt opens heldCallEntered,
  // then waits at heldCallGate.
  std::shared_ptr<Gate> heldCallGate;
  std::shared_ptr<Gate> heldCallEntered;
  std::size_t heldCallAt = 0;
};

// Hears one word per 3200 samples (0.2 s at 16 kHz); after the end of the utterance its hypothesis
// names how many samples it was fed, so a test can tell that nothing was lost.
class CountingDecoder final : public UtteranceDecoder {
 public:
  struct Script {
    bool failStart = false;
    std::size_t failAfterSamples = 0;   // 0: never fails
    bool failEnd = false;               // endUtterance fails
    bool failsAsDamagedModels = false;  // a failure above finds the models damaged
  };
  explicit CountingDecoder(Script script, DecoderPace pace = {}) : script_(script), pace_(pace) {}

  bool startUtterance() override { return !script_.failStart; }
  bool processRaw(const std::int16_t*, std::size_t count) override {
    if (pace_.processDelay.count() > 0) std::this_thread::sleep_for(pace_.processDelay);
    if (pace_.heldCallGate && samples_ + count >= pace_.heldCallAt) {
      const auto held = std::move(pace_.heldCallGate);
      pace_.heldCallEntered->open();
      held->pass();
      held->markLoaded();
    }
    samples_ += count;
    if (script_.failAfterSamples != 0 && samples_ >= script_.failAfterSamples) failed_ = true;
    return !failed_;
  }
  std::string hypothesis() override {
    if (ended_) return "samples=" + std::to_string(samples_);
    std::string words;
    for (std::size_t i = 0; i < samples_ / 3200; ++i) words += i ? " word" : "word";
    return words;
  }
  bool endUtterance() override {
    if (pace_.endUtteranceGate) {
      pace_.endUtteranceGate->pass();
      pace_.endUtteranceGate->markLoaded();
    }
    ended_ = true;
    if (script_.failEnd) failed_ = true;
    return !failed_;
  }
  bool failed() const override { return failed_; }
  bool modelsDamaged() const override { return failed_ && script_.failsAsDamagedModels; }

 private:
  Script script_;
  DecoderPace pace_;
  std::size_t samples_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

struct LoaderScript {
  std::string failure;  // empty: the load succeeds, unless it fails without a description
  CountingDecoder::Script decoder;
  bool failsWithoutDescription = false;
};

inline DecoderLoader gatedLoader(std::shared_ptr<Gate> gate, LoaderScript script,
                                 DecoderPace pace = {}) {
  return [gate, script, pace](std::string* error) -> std::unique_ptr<UtteranceDecoder> {
    gate->pass();
    std::unique_ptr<UtteranceDecoder> decoder;
    if (!script.failure.empty()) {
      *error = script.failure;
    } else if (!script.failsWithoutDescription) {
      decoder = std::make_unique<CountingDecoder>(script.decoder, pace);
    }
    gate->markLoaded();
    return decoder;
  };
}

// What the result handler received, as "partial:<text>", "final:<text>" and "error:<text>", an
// error's text being the one the core makes of it for the host.
class ResultLog {
 public:
  platform::RecognitionResultHandler handler() {
    return [this](std::shared_ptr<platform::RecognitionResult> result,
                  std::shared_ptr<platform::Error> error) {
      std::lock_guard lock(mutex_);
      if (result) {
        entries_.push_back((result->isFinal() ? "final:" : "partial:") +
                           result->bestTranscriptionFormattedString());
      }
      if (error) entries_.push_back("error:" + messages::textFor(error.get()));
      changed_.notify_all();
    };
  }
  // Waits (generously) until an entry that is not a partial arrives; true when one did.
  bool waitForOutcome(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] {
      return !entries_.empty() && entries_.back().rfind("partial:", 0) != 0;
    });
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A tap buffer of 1024 frames of one channel, as the capture hands it over.
class ToneBuffer {
 public:
  explicit ToneBuffer(double rate = 16000.0, float level = 0.1f)
      : samples_(1024, level), rate_(rate) {}
  CapturedBuffer buffer() const {
    return CapturedBuffer(channels_, static_cast<std::uint32_t>(samples_.size()), rate_, 1);
  }

 private:
  std::vector<float> samples_;
  const float* channels_[1] = {samples_.data()};
  double rate_;
};

}  // namespace tavrel::transcriber::linux_backend::testing
