// What the speech session calls on the simulated platform, and in which order; and what its
// callbacks do once a run has ended or the session is gone.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "session_scenario.h"

namespace tavrel::sim {
namespace {

std::vector<std::string> callsBetween(const CallLog& log, const std::string& first,
                                      const std::string& last) {
  const auto calls = log.calls();
  const long from = log.indexOf(first), to = log.indexOf(last);
  if (from < 0 || to < from) return {};
  return {calls.begin() + from, calls.begin() + to + 1};
}

TEST(SessionCalls, ConstructionCreatesTheEngineAndRecognizerOnly) {
  Harness h;
  h.makeSession();
  EXPECT_EQ(h.sim.log.calls(), (std::vector<std::string>{"engine.init", "initWithLocale:en_GB"}));
}

TEST(SessionCalls, BeginRecognitionInOrder) {
  Harness h;
  h.resultAt(1.0, "go", true);
  h.run();
  EXPECT_EQ(callsBetween(h.sim.log, "requestAuthorization", "exit:0"),
            (std::vector<std::string>{
                "requestAuthorization",
                "authorizationStatusForMediaType:audio",
                "recognizer.isAvailable",
                "request.init",
                "request.setShouldReportPartialResults:true",
                "recognizer.supportsOnDeviceRecognition",
                "request.setRequiresOnDeviceRecognition:true",
                "inputFormatForBus:0",
                "installTapOnBus:0 bufferSize:1024",
                "recognitionTaskWithRequest",
                "engine.setCaptureStoppedHandler",
                "engine.prepare",
                "engine.startAndReturnError",
                "scheduledTimer:0.200000 repeats",
                "engine.stop",
                "removeTapOnBus:0",
                "task.cancel",
                "exit:0",
            }));
  // The tap got exactly the node's own format.
  EXPECT_EQ(h.sim.audio.tapFormat, h.sim.audio.lastFormat);
}

struct OnDeviceCase {
  transcriber::platform::OperatingSystemVersion version;
  bool supported;
  bool asksForSupport;
  bool requiresOnDevice;
};

class OnDeviceRule : public ::testing::TestWithParam<OnDeviceCase> {};

TEST_P(OnDeviceRule, FollowsTheSystemVersion) {
  Harness h;
  h.sim.system.version = GetParam().version;
  h.sim.speech.onDeviceSupported = GetParam().supported;
  h.resultAt(0.5, "go", true);
  h.run();
  EXPECT_EQ(h.sim.log.contains("recognizer.supportsOnDeviceRecognition"),
            GetParam().asksForSupport);
  EXPECT_EQ(h.sim.log.contains("request.setRequiresOnDeviceRecognition:true"),
            GetParam().requiresOnDevice);
}

INSTANTIATE_TEST_SUITE_P(Versions, OnDeviceRule,
                         ::testing::Values(OnDeviceCase{{12, 7, 6}, true, false, false},
                                           OnDeviceCase{{13, 0, 0}, true, true, true},
                                           OnDeviceCase{{13, 0, 0}, false, true, false},
                                           OnDeviceCase{{15, 2, 1}, true, true, true}));

TEST(SessionCalls, EndAudioStopsCaptureBeforeTellingTheRecognizer) {
  Harness h;
  h.stopLineAt(1.0);
  h.run();
  EXPECT_EQ(callsBetween(h.sim.log, "engine.stop", "scheduledTimer:4.000000 once"),
            (std::vector<std::string>{"engine.stop", "removeTapOnBus:0", "request.endAudio",
                                      "scheduledTimer:4.000000 once"}));
  EXPECT_EQ(h.sim.log.count("removeTapOnBus:0"), 1) << "finish must not remove the tap again";
  EXPECT_EQ(h.sim.log.count("engine.stop"), 1);
}

TEST(SessionCalls, EndAudioTwiceCallsTheRecognizerOnce) {
  Harness h;
  h.stopLineAt(1.0);
  h.stopLineAt(2.0);
  h.run();
  EXPECT_EQ(h.sim.log.count("request.endAudio"), 1);
  EXPECT_EQ(h.sim.log.count("scheduledTimer:4.000000 once"), 1);
}

TEST(SessionCalls, LateCaptureAfterStopLineNeverEndsTheNewRequest) {
  Harness h;
  h.sim.permissions.speech = {kSpeechAuthorized, 2.0};
  h.stopLineAt(1.0);
  h.run();
  EXPECT_EQ(h.sim.log.count("request.endAudio"), 0);
  EXPECT_TRUE(h.sim.log.contains("installTapOnBus:0 bufferSize:1024"));
  EXPECT_EQ(h.sim.speech.requests.at(0)->endAudioCalls.load(), 0);
}

TEST(SessionCalls, FailuresUndoOnlyWhatWasStarted) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    bool requestCreated, tapRemoved, taskCancelled;
  };
  const Case cases[] = {
      {"unavailable", [](Harness& h) { h.sim.speech.available = false; }, false, false, false},
      {"no input", [](Harness& h) { h.sim.audio.channelCount = 0; }, true, false, false},
      {"tap refused", [](Harness& h) { h.sim.audio.installFailure = "x"; }, true, false, false},
      {"prepare fails", [](Harness& h) { h.sim.audio.prepareFailure = "x"; }, true, true, true},
      {"start fails", [](Harness& h) { h.sim.audio.startFailure = "x"; }, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    h.run();
    EXPECT_EQ(h.sim.log.contains("request.init"), c.requestCreated);
    EXPECT_EQ(h.sim.log.contains("removeTapOnBus:0"), c.tapRemoved);
    EXPECT_EQ(h.sim.log.contains("task.cancel"), c.taskCancelled);
    EXPECT_EQ(h.sim.log.count("engine.stop"), 1) << "stopped once, whether it ran or not";
    EXPECT_FALSE(h.session->hasRequest());
    EXPECT_FALSE(h.session->hasTask());
    EXPECT_FALSE(h.session->isTapInstalled());
  }
}

// From the input format to the exit: what a refused tap, a failed prepare and a failed start
// call, and what they leave out (a task for a refused tap, the start after a failed prepare).
TEST(SessionCalls, CaptureRefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"tap refused",
       [](Harness& h) { h.sim.audio.installFailure = "x"; },
       {"inputFormatForBus:0", "installTapOnBus:0 bufferSize:1024", "engine.stop", "exit:0"}},
      {"prepare fails",
       [](Harness& h) { h.sim.audio.prepareFailure = "x"; },
       {"inputFormatForBus:0", "installTapOnBus:0 bufferSize:1024", "recognitionTaskWithRequest",
        "engine.setCaptureStoppedHandler", "engine.prepare", "engine.stop", "removeTapOnBus:0",
        "task.cancel", "exit:0"}},
      {"start fails",
       [](Harness& h) { h.sim.audio.startFailure = "x"; },
       {"inputFormatForBus:0", "installTapOnBus:0 bufferSize:1024", "recognitionTaskWithRequest",
        "engine.setCaptureStoppedHandler", "engine.prepare", "engine.startAndReturnError",
        "engine.stop", "removeTapOnBus:0", "task.cancel", "exit:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    h.run();
    EXPECT_EQ(callsBetween(h.sim.log, "inputFormatForBus:0", "exit:0"), c.calls);
    EXPECT_EQ(h.sim.audio.tapsInstalled.load(), 0);
    EXPECT_FALSE(h.sim.log.contains("scheduledTimer:0.200000 repeats"))
        << "no poll without capture";
  }
}

TEST(SessionCalls, PollIsStoppedByTheEndOfAudioAndNeverRestarted) {
  Harness h;
  h.stopLineAt(1.0);
  h.sim.mainLoop.at(1.0, [&h] {
    h.sim.mainLoop.async([&h] { EXPECT_EQ(h.sim.mainLoop.liveTimers(), 1u) << "grace only"; });
  });
  h.run();
  EXPECT_FALSE(h.session->hasTimer());
  EXPECT_EQ(h.sim.log.count("scheduledTimer:0.200000 repeats"), 1);
}

TEST(SessionCalls, RestartAfterAChangeInOrder) {
  Harness h;
  changeAt(h, 2.0, 16000.0, 2);
  h.resultAt(3.0, "go", true);
  h.run();
  EXPECT_EQ(callsBetween(h.sim.log, "configurationChange:16000 Hz 2 ch", "exit:0"),
            (std::vector<std::string>{
                "configurationChange:16000 Hz 2 ch",
                "engine.stop",
                "removeTapOnBus:0",
                "engine.init",
                "inputFormatForBus:0",
                "converter.init:16000 Hz 2 ch to 48000 Hz 1 ch",
                "installTapOnBus:0 bufferSize:1024",
                "engine.setCaptureStoppedHandler",
                "engine.prepare",
                "engine.startAndReturnError",
                "engine.stop",
                "removeTapOnBus:0",
                "task.cancel",
                "exit:0",
            }));
  // The same request and task throughout, and the poll of the first start.
  EXPECT_EQ(h.sim.log.count("request.init"), 1);
  EXPECT_EQ(h.sim.log.count("recognitionTaskWithRequest"), 1);
  EXPECT_EQ(h.sim.log.count("scheduledTimer:0.200000 repeats"), 1);
  EXPECT_EQ(h.sim.audio.enginesMade, 2);
  EXPECT_EQ(h.sim.audio.tapFormat, h.sim.audio.lastFormat);
}

// What the recogniser is handed, buffer by buffer: converted when the input is not one channel
// at the first input's rate, never refused.
TEST(SessionCalls, RecogniserIsHandedOneChannelAtOneRate) {
  struct Case {
    const char* name;
    double rate;
    std::uint32_t channels;
    SimBuffer buffer;
    bool converts;
  };
  const Case cases[] = {
      {"mono", 48000.0, 1, SimBuffer::loud(), false},
      {"stereo", 48000.0, 2, kLoudStereo, true},
      {"eight channels", 96000.0, 8, voiceOnFirstOf(8), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.sim.audio.sampleRate = c.rate;
    h.sim.audio.channelCount = c.channels;
    h.buffersFrom(0.1, 1.0, 0.1, c.buffer);
    changeAt(h, 1.05, 16000.0, 1);
    h.buffersFrom(1.1, 2.0, 0.1, SimBuffer::loud());
    h.finalAfterEndAudio("go", 0.1);
    h.run();
    const auto& request = *h.sim.speech.requests.at(0);
    EXPECT_EQ(request.appended.load(), 20);
    EXPECT_EQ(request.refused.load(), 0);
    ASSERT_EQ(h.sim.audio.converters.size(), c.converts ? 2u : 1u);
    EXPECT_TRUE(h.sim.log.contains("converter.init:16000 Hz 1 ch to " +
                                   std::to_string(std::llround(c.rate)) + " Hz 1 ch"));
    EXPECT_EQ(h.events.texts().at(1), final("go"));
  }
}

// The stop removes the engine's observer: a change after it reaches no handler at all, whether
// the stop line or the quiet ended listening, or the run ended.
TEST(SessionCalls, ChangeAfterAStopReachesNoHandler) {
  const std::function<void(Harness&)> stops[] = {
      [](Harness& h) { h.stopLineAt(1.0); },
      [](Harness& h) { h.bufferAt(0.1, SimBuffer::loud()); },
  };
  for (const auto& stop : stops) {
    Harness h;
    stop(h);
    bool handlerRan = true;
    h.sim.mainLoop.at(
        3.0, [&h, &handlerRan] { handlerRan = h.sim.audio.changeConfiguration(16000.0, 1); });
    h.run();
    EXPECT_FALSE(handlerRan);
    EXPECT_EQ(h.sim.audio.enginesMade, 1);
  }
}

TEST(SessionLifecycle, PromptThatStaysOpenEndsNothing) {
  Harness h;
  h.sim.permissions.speech = {kSpeechAuthorized, std::nullopt};
  h.sim.mainLoop.setHorizon(600.0);
  h.run();
  EXPECT_FALSE(h.sim.mainLoop.exited());
  EXPECT_TRUE(h.lines().empty());
  EXPECT_EQ(h.sim.mainLoop.liveTimers(), 0u);
}

TEST(SessionLifecycle, FinishTwiceWritesEndedOnce) {
  Harness h;
  h.resultAt(1.0, "go", true);
  h.run();
  ASSERT_TRUE(h.session->isFinished());
  h.session->finish();  // returns at once: the run is already finishing
  h.events.drain(0);
  EXPECT_EQ(h.events.texts(), (std::vector<std::string>{kReady, final("go"), kEnded}));
  EXPECT_EQ(h.sim.log.count("exit:0"), 1);
}

TEST(SessionLifecycle, CallbacksDoNothingOnceTheSessionIsGone) {
  Harness h;
  h.makeSession();
  h.session->start();
  h.session.reset();  // the permission answer is still on its way
  h.sim.mainLoop.run();
  EXPECT_TRUE(h.lines().empty());
  EXPECT_FALSE(h.sim.log.contains("authorizationStatusForMediaType:audio"));
}

}  // namespace
}  // namespace tavrel::sim
