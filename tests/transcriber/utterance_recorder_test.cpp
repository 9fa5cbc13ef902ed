// The enrolment recorder on the simulated platform: where a recording begins and ends, in virtual
// time, and what it reports when there is no voice, no microphone or no more audio.
#include "utterance_recorder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim_platform.h"

namespace tavrel::transcriber {
namespace {

using tavrel::sim::SimBuffer;

// At this rate a tap buffer of 1024 frames lasts exactly 0.02 s.
constexpr double kRate = 51200.0;
constexpr double kBuffer = 0.02;

struct Report {
  std::vector<std::string> lines;
  std::optional<double> endedAt;
  std::vector<float> samples;
  bool cutStart = false;
  bool cutEnd = false;
  std::vector<float> levels;
};

class Recording : public UtteranceRecorder::Observer {
 public:
  Recording() { sim.audio.sampleRate = kRate; }

  void listening(double rate, std::uint32_t channels) override {
    report.lines.push_back("listening " + std::to_string(static_cast<int>(rate)) + " " +
                           std::to_string(channels));
  }
  void level(float loudest) override { report.levels.push_back(loudest); }
  void voiceStarted() override { report.lines.push_back("voice"); }
  void recorded(const float* samples, std::size_t count, double, bool cutStart,
                bool cutEnd) override {
    report.lines.push_back("recorded");
    report.endedAt = sim.mainLoop.currentTime();
    report.samples.assign(samples, samples + count);
    report.cutStart = cutStart;
    report.cutEnd = cutEnd;
  }
  void failed(const std::string& reason, const std::string& description) override {
    report.lines.push_back("failed " + reason + ": " + description);
    report.endedAt = sim.mainLoop.currentTime();
  }

  // One buffer every 0.02 s in [from, to): loud or quiet.
  void buffers(double from, double to, bool loud) {
    for (int i = static_cast<int>(from / kBuffer + 0.5); i < static_cast<int>(to / kBuffer + 0.5);
         ++i) {
      SimBuffer buffer = loud ? SimBuffer::constant(0.25f) : SimBuffer::constant(0.001f);
      auto shared = std::make_shared<SimBuffer>(buffer);
      sim.mainLoop.at(i * kBuffer, [this, shared] { sim.audio.deliver(*shared); });
    }
  }

  Report run(bool probeOnly = false) {
    recorder.start(probeOnly);
    sim.mainLoop.setHorizon(60.0);
    sim.mainLoop.run();
    return report;
  }

  tavrel::sim::SimPlatform sim;
  Report report;
  UtteranceRecorder recorder{sim.mainLoop, sim.clock, sim.audio, *this};
};

TEST(UtteranceRecorder, EndsAtTheFirstPollMoreThanTheTrailingSilenceAfterTheLastVoice) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> voice;  // loud stretches; quiet elsewhere
    double endsAt;
    bool cutStart;
    bool cutEnd;
  };
  const Case cases[] = {
      // Last loud buffer at 1.98 s: more than 1.25 s of quiet first at the poll of 3.4 s.
      {"one_stretch", {{1.0, 2.0}}, 3.4, false, false},
      // A pause of 1.22 s within the speech does not end it.
      {"pause_shorter_than_the_silence", {{1.0, 1.5}, {2.72, 3.0}}, 4.4, false, false},
      // Speech that goes on ends at the first poll more than 12 s after the voice started.
      {"never_pauses", {{1.0, 30.0}}, 13.2, false, true},
      // The voice was already there when capture began.
      {"voice_at_once", {{0.0, 1.0}}, 2.4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r;
    double at = 0.0;
    for (auto [from, to] : c.voice) {
      r.buffers(at, from, false);
      r.buffers(from, to, true);
      at = to;
    }
    r.buffers(at, 30.0, false);
    const Report report = r.run();
    ASSERT_EQ(report.lines, (std::vector<std::string>{"listening 51200 1", "voice", "recorded"}));
    ASSERT_TRUE(report.endedAt.has_value());
    EXPECT_NEAR(*report.endedAt, c.endsAt, 1e-9);
    EXPECT_EQ(report.cutStart, c.cutStart);
    EXPECT_EQ(report.cutEnd, c.cutEnd);
    // Half a second is kept before the first loud buffer and after the last one.
    const double first = c.voice.front().first;
    const double last = std::min(c.voice.back().second, c.endsAt);
    const double begin = std::max(first - 0.5, 0.0);
    const double end = std::min(last + 0.5, c.endsAt);
    // Within a buffer: one due at the instant of the poll may come before it or after it.
    EXPECT_NEAR(static_cast<double>(report.samples.size()), (end - begin) * kRate, 1024.0);
    if (first >= 0.5) {
      EXPECT_FLOAT_EQ(report.samples.front(), 0.001f);
    }
    EXPECT_EQ(r.sim.audio.running.load(), false);
    EXPECT_EQ(r.sim.audio.tapsInstalled.load(), 0);
  }
}

TEST(UtteranceRecorder, ReportsLevelsTenTimesASecondWithTheLoudestBuffer) {
  Recording r;
  r.buffers(0.0, 0.54, false);
  r.buffers(0.54, 0.56, true);
  r.buffers(0.56, 3.0, false);
  const Report report = r.run();
  ASSERT_GE(report.levels.size(), 6u);
  EXPECT_NEAR(report.levels[0], 0.001, 1e-6);
  EXPECT_NEAR(report.levels[4], 0.001, 1e-6);
  EXPECT_NEAR(report.levels[5], 0.25, 1e-6);  // the report at 0.6 s, after the buffer at 0.54 s
  EXPECT_NEAR(report.levels[6], 0.001, 1e-6);
}

TEST(UtteranceRecorder, FailuresEndTheRecordingWithTheirReason) {
  struct Case {
    const char* name;
    double rate;
    std::optional<std::string> startFailure;
    double audioUntil;   // buffers stop here
    bool stopsByItself;  // then the capture reports that it ended
    std::string line;
    double endsAt;
  };
  const Case cases[] = {
      {"no_microphone", 0.0, std::nullopt, 0.0, false,
       "failed no-microphone: No microphone input is available", 0.0},
      {"start_fails", kRate, "Connection refused", 0.0, false, "failed start: Connection refused",
       0.0},
      // Quiet for longer than the wait of 20 s.
      {"no_voice", kRate, std::nullopt, 30.0, false, "failed no-speech: No speech was detected",
       20.2},
      {"capture_ends", kRate, std::nullopt, 1.0, true,
       "failed stopped: Lost the connection to the sound server: Connection reset", 1.0},
      // The last buffer at 0.98 s: more than 3 s without one first at the poll of 4.0 s.
      {"audio_stalls", kRate, std::nullopt, 1.0, false,
       "failed stopped: The microphone stopped delivering audio", 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r;
    r.sim.audio.sampleRate = c.rate;
    r.sim.audio.startFailure = c.startFailure;
    r.buffers(0.0, c.audioUntil, false);
    if (c.stopsByItself) {
      r.sim.mainLoop.at(c.audioUntil, [&r] {
        r.sim.audio.stopByItself(tavrel::transcriber::platform::ErrorReason::serverLost,
                                 "Connection reset");
      });
    }
    const Report report = r.run();
    ASSERT_FALSE(report.lines.empty());
    EXPECT_EQ(report.lines.back(), c.line);
    ASSERT_TRUE(report.endedAt.has_value());
    EXPECT_NEAR(*report.endedAt, c.endsAt, 1e-9);
    EXPECT_EQ(r.sim.audio.running.load(), false);
    EXPECT_EQ(r.sim.audio.tapsInstalled.load(), 0);
  }
}

TEST(UtteranceRecorder, ProbeStartsAndStopsCaptureOnly) {
  Recording r;
  const Report report = r.run(true);
  EXPECT_EQ(report.lines, std::vector<std::string>{"listening 51200 1"});
  EXPECT_EQ(r.sim.audio.running.load(), false);
  EXPECT_EQ(r.sim.audio.tapsInstalled.load(), 0);
  EXPECT_EQ(r.sim.mainLoop.liveTimers(), 0u);
}

}  // namespace
}  // namespace tavrel::transcriber
