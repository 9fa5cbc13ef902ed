// A session on the simulated platform, with helpers that script the outside world at virtual
// times: the host's stop line, captured buffers and recognition results.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "event_capture.h"
#include "sim_platform.h"
#include "speech_session.h"

namespace tavrel::sim {

inline void PrintTo(const StampedLine& l, std::ostream* os) {
  *os << toSeconds(l.at) << "s " << l.line;
}

struct Harness {
  SimPlatform sim;
  EventCapture events{sim.mainLoop};
  std::shared_ptr<transcriber::SpeechSession> session;

  // The session is made when the run starts, after the test has set the platform up; tests
  // that look at construction itself call makeSession.
  void makeSession() {
    if (!session) session = transcriber::SpeechSession::create(platform_, events.fd());
  }

  // The stop watcher's hand-off: a post to the main queue that calls endAudio.
  void stopLineAt(double t) {
    sim.mainLoop.at(t, [this] { sim.mainLoop.async([this] { session->endAudio(); }); });
  }
  void bufferAt(double t, SimBuffer buffer) {
    auto shared = std::make_shared<SimBuffer>(std::move(buffer));
    sim.mainLoop.at(t, [this, shared] { sim.audio.deliver(*shared); });
  }
  // One buffer every `step` seconds from `from` up to and including `to`.
  void buffersFrom(double from, double to, double step, const SimBuffer& buffer) {
    const int count = static_cast<int>((to - from) / step + 0.5);
    for (int i = 0; i <= count; ++i) bufferAt(from + step * i, buffer);
  }
  void resultAt(
      double t, std::optional<std::string> text, bool isFinal = false,
      std::optional<std::string> error = std::nullopt,
      transcriber::platform::ErrorReason reason = transcriber::platform::ErrorReason::unspecified) {
    sim.mainLoop.at(t, [this, text, isFinal, error, reason] {
      sim.speech.deliver(text, isFinal, error, reason);
    });
  }
  // Capture stops by itself (a lost server, a removed device) while the engine runs.
  void captureStopsAt(double t, transcriber::platform::ErrorReason reason,
                      std::string description) {
    sim.mainLoop.at(t,
                    [this, reason, description] { sim.audio.stopByItself(reason, description); });
  }
  // The recogniser answers the end of audio with a final result after `delay` seconds.
  void finalAfterEndAudio(std::string text, double delay) {
    sim.speech.onEndAudio = [this, text, delay] {
      resultAt(sim.mainLoop.currentTime() + delay, text, true);
    };
  }

  void run() {
    makeSession();
    session->start();
    sim.mainLoop.run();
  }

  // Lines as (virtual microseconds, text).
  std::vector<StampedLine> lines() const { return events.lines(); }

 private:
  transcriber::platform::Platform platform_ = sim.platform();
};

inline StampedLine at(double t, std::string line) {
  return {toMicros(t), std::move(line)};
}

}  // namespace tavrel::sim
