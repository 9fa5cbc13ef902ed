// Scenarios of the speech session: the lines a whole run writes, with the virtual times they are
// written at, and the scripts that set the simulated platform up for them. Each scenario file
// instantiates the one parameterised test over its own table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace tavrel::sim {

using transcriber::platform::ErrorReason;
using transcriber::platform::kCaptureDenied;
using transcriber::platform::kCaptureNotDetermined;
using transcriber::platform::kCaptureRestricted;
using transcriber::platform::kSpeechAuthorized;
using transcriber::platform::kSpeechDenied;
using transcriber::platform::kSpeechNotDetermined;
using transcriber::platform::kSpeechRestricted;

inline const std::string kReady = R"({"type":"ready"})";
inline const std::string kEnded = R"({"type":"ended"})";
inline std::string error(const std::string& message) {
  return R"({"type":"error","message":")" + message + R"("})";
}
inline std::string partial(const std::string& text) {
  return R"({"type":"partial","transcript":")" + text + R"("})";
}
inline std::string final(const std::string& text) {
  return R"({"type":"final","transcript":")" + text + R"("})";
}

inline const std::string kTimedOut = error("Speech recognition timed out");
inline const std::string kNoSpeech = error("No speech was detected");

struct Scenario {
  const char* name;
  std::function<void(Harness&)> script;
  std::vector<StampedLine> expected;
};

inline void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class SessionScenario : public ::testing::TestWithParam<Scenario> {};

// The input's configuration changes at `t`, once `before` has set the platform up for what
// follows (a restart that fails, say).
inline void changeAt(Harness& h, double t, double rate, std::uint32_t channels,
                     std::function<void(SimAudio&)> before = {}) {
  h.sim.mainLoop.at(t, [&h, rate, channels, before = std::move(before)] {
    if (before) before(h.sim.audio);
    h.sim.audio.changeConfiguration(rate, channels);
  });
}

inline const SimBuffer kLoudStereo = SimBuffer::constant(0.5f, 1024, 2);
inline SimBuffer voiceOnFirstOf(std::uint32_t channels) {
  std::vector<std::vector<float>> samples(channels, std::vector<float>(1024, 0.0f));
  samples[0].assign(1024, 0.5f);
  return SimBuffer(samples);
}

}  // namespace tavrel::sim
