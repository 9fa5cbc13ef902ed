// Capture that cannot start again at once after the input's configuration changed: the tries
// after the first, a quarter of a second apart and at most four, what they leave behind when
// they fail, and what ends them early (a start that works, the stop line, the quiet, the
// listening limit). Each run gives its exact lines and the virtual times at which an engine was
// made: the first at construction, then one per try.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"

namespace tavrel::sim {
namespace {

const std::string kReadyLine = R"({"type":"ready"})";
const std::string kEndedLine = R"({"type":"ended"})";
const std::string kFinalGo = R"({"type":"final","transcript":"go"})";
const std::string kChangedLine = R"({"type":"error","message":"The microphone was changed"})";

// The user speaks throughout; a buffer every 0.1 s reaches the tap whenever capture runs.
void speaksUntil(Harness& h, double to) {
  h.buffersFrom(0.1, to, 0.1, SimBuffer::loud());
  h.finalAfterEndAudio("go", 0.1);
}

// Something in the outside world at `t`: the input changes, a start stops failing.
void when(Harness& h, double t, std::function<void(SimAudio&)> change) {
  h.sim.mainLoop.at(t, [&h, change = std::move(change)] { change(h.sim.audio); });
}

void startFailsFrom(Harness& h, double t) {
  when(h, t, [](SimAudio& a) {
    a.startFailure = "-10868";
    a.changeConfiguration(16000.0, 1);
  });
}

struct RetryRun {
  const char* name;
  std::function<void(Harness&)> script;
  std::vector<StampedLine> lines;
  std::vector<double> enginesMadeAt;
};

void PrintTo(const RetryRun& r, std::ostream* os) {
  *os << r.name;
}

class RestartRetry : public ::testing::TestWithParam<RetryRun> {};

TEST_P(RestartRetry, WritesTheseLinesAndTriesAtTheseTimes) {
  Harness h;
  std::vector<double> made;
  h.sim.audio.onMakeEngine = [&h, &made] { made.push_back(h.sim.mainLoop.currentTime()); };
  GetParam().script(h);
  h.run();
  EXPECT_EQ(h.lines(), GetParam().lines);
  EXPECT_EQ(made, GetParam().enginesMadeAt);
  ASSERT_TRUE(h.sim.mainLoop.exited());
  EXPECT_EQ(h.sim.mainLoop.exitTime(), toSeconds(GetParam().lines.back().at));
  // The grace period, once listening has ended, is all that may be left: no retry.
  EXPECT_EQ(h.sim.mainLoop.liveTimers(), h.sim.log.contains("request.endAudio") ? 1u : 0u);
  EXPECT_EQ(h.sim.speech.requests.size(), 1u) << "one request throughout";
}

INSTANTIATE_TEST_SUITE_P(
    Tries, RestartRetry,
    ::testing::Values(
        // The start fails while the hardware settles; the second try, 0.25 s later, works. The
        // buffers at 2.1 to 2.3 are lost, the voice marks go on from 2.4: the last at 3.0 ends
        // listening at 4.4.
        RetryRun{"StartFailsOnceThenStarts",
                 [](Harness& h) {
                   speaksUntil(h, 3.0);
                   startFailsFrom(h, 2.05);
                   when(h, 2.1, [](SimAudio& a) { a.startFailure.reset(); });
                 },
                 {at(0, kReadyLine), at(4.5, kFinalGo), at(4.5, kEndedLine)},
                 {0, 2.05, 2.3}},
        // A headset switching profile: no channels for a moment, then its hands-free input
        // (16 kHz, converted to the request's 48 kHz). The change back comes while a retry
        // waits and reaches no handler; the next try reads the new input.
        RetryRun{"NoInputForAMomentThenTheNewInput",
                 [](Harness& h) {
                   speaksUntil(h, 3.0);
                   when(h, 2.05, [](SimAudio& a) { a.changeConfiguration(16000.0, 0); });
                   when(h, 2.4,
                        [](SimAudio& a) { EXPECT_FALSE(a.changeConfiguration(16000.0, 1)); });
                 },
                 {at(0, kReadyLine), at(4.5, kFinalGo), at(4.5, kEndedLine)},
                 {0, 2.05, 2.3, 2.55}},
        // Five tries in all, the last one second after the change; then the change ends the run,
        // before the quiet since 2.0 would have (3.4).
        RetryRun{"StartKeepsFailingPastTheLastTry",
                 [](Harness& h) {
                   speaksUntil(h, 5.0);
                   startFailsFrom(h, 2.05);
                 },
                 {at(0, kReadyLine), at(3.05, kChangedLine), at(3.05, kEndedLine)},
                 {0, 2.05, 2.3, 2.55, 2.8, 3.05}},
        // A try that starts and whose input changes again at once: a new change, restarted at
        // once with tries of its own.
        RetryRun{"InputChangesAgainRightAfterATriedStart",
                 [](Harness& h) {
                   speaksUntil(h, 3.0);
                   startFailsFrom(h, 2.05);
                   when(h, 2.1, [](SimAudio& a) {
                     a.startFailure.reset();
                     a.changesRightAfterStart = {{44100.0, 1}};
                   });
                 },
                 {at(0, kReadyLine), at(4.5, kFinalGo), at(4.5, kEndedLine)},
                 {0, 2.05, 2.3, 2.3}},
        // Input that goes and changes again while a retry waits, still without channels: the
        // tries keep their times.
        RetryRun{"InputChangesWhileARetryWaitsAndStaysAway",
                 [](Harness& h) {
                   when(h, 2.0, [](SimAudio& a) { a.changeConfiguration(16000.0, 0); });
                   when(h, 2.4, [](SimAudio& a) { a.changeConfiguration(8000.0, 0); });
                 },
                 {at(0, kReadyLine), at(3.0, kChangedLine), at(3.0, kEndedLine)},
                 {0, 2.0, 2.25, 2.5, 2.75, 3.0}},
        // The stop line while a retry waits: no more tries, the recogniser's final of what it
        // heard before the change ends the run.
        RetryRun{"StopLineWhileARetryWaits",
                 [](Harness& h) {
                   speaksUntil(h, 5.0);
                   startFailsFrom(h, 2.05);
                   h.stopLineAt(2.4);
                 },
                 {at(0, kReadyLine), at(2.5, kFinalGo), at(2.5, kEndedLine)},
                 {0, 2.05, 2.3}},
        // The user paused before the change: the quiet since 1.5 ends listening at 2.8, right
        // after the fourth try, and no fifth follows.
        RetryRun{"QuietEndsListeningWhileRetrying",
                 [](Harness& h) {
                   speaksUntil(h, 1.5);
                   startFailsFrom(h, 2.05);
                 },
                 {at(0, kReadyLine), at(2.9, kFinalGo), at(2.9, kEndedLine)},
                 {0, 2.05, 2.3, 2.55, 2.8}},
        // Near the listening limit: a try at 12.05 would come after it, so the second try at
        // 11.8 is the last.
        RetryRun{"NoTryPastTheListeningLimit",
                 [](Harness& h) { startFailsFrom(h, 11.55); },
                 {at(0, kReadyLine), at(11.8, kChangedLine), at(11.8, kEndedLine)},
                 {0, 11.55, 11.8}}),
    [](const auto& p) { return std::string(p.param.name); });

std::vector<std::string> callsFrom(const CallLog& log, const std::string& first, std::size_t n) {
  const auto calls = log.calls();
  const long from = log.indexOf(first);
  if (from < 0) return {};
  const auto begin = calls.begin() + from;
  return {begin,
          begin + static_cast<long>(std::min(n, calls.size() - static_cast<std::size_t>(from)))};
}

// A failed try stops its engine, which drops its handler, and removes its tap before the retry
// is scheduled: nothing of it reaches the request or the core while the retry waits.
TEST(RestartRetryCalls, FailedTryReleasesItsEngineBeforeTheRetry) {
  Harness h;
  startFailsFrom(h, 2.0);
  h.run();
  EXPECT_EQ(callsFrom(h.sim.log, "configurationChange:16000 Hz 1 ch", 14),
            (std::vector<std::string>{
                "configurationChange:16000 Hz 1 ch",
                "engine.stop",
                "removeTapOnBus:0",
                "engine.init",
                "inputFormatForBus:0",
                "converter.init:16000 Hz 1 ch to 48000 Hz 1 ch",
                "installTapOnBus:0 bufferSize:1024",
                "engine.setCaptureStoppedHandler",
                "engine.prepare",
                "engine.startAndReturnError",
                "engine.stop",
                "removeTapOnBus:0",
                "scheduledTimer:0.250000 once",
                "engine.init",
            }));
  EXPECT_EQ(h.sim.audio.tapsInstalled.load(), 0);
}

// The engine a restart replaces stays until the next restart: two engines live after each
// restart, the one before released only then.
TEST(RestartRetryCalls, ReplacedEngineIsKeptUntilTheNextRestart) {
  Harness h;
  std::vector<int> live;
  for (double t : {0.5, 1.5, 2.5}) {
    h.sim.mainLoop.at(t, [&h, &live] { live.push_back(h.sim.audio.liveEngines->load()); });
  }
  when(h, 1.0, [](SimAudio& a) { a.changeConfiguration(16000.0, 1); });
  when(h, 2.0, [](SimAudio& a) { a.changeConfiguration(44100.0, 1); });
  h.resultAt(3.0, "go", true);
  h.run();
  EXPECT_EQ(live, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(h.sim.audio.enginesMade, 3);
}

}  // namespace
}  // namespace tavrel::sim
