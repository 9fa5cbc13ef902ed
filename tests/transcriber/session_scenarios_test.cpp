// Whole runs of the speech session on the simulated platform: every way a run can end, with the
// exact lines written and the exact virtual times they were written at.
// The runs where the input's format or configuration changes are in session_input_change_test.cpp,
// and what the session calls on the platform in session_calls_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "session_scenario.h"

namespace tavrel::sim {
namespace {

TEST_P(SessionScenario, WritesExactlyTheseLinesAtTheseTimes) {
  Harness h;
  GetParam().script(h);
  h.run();
  EXPECT_EQ(h.lines(), GetParam().expected);
  EXPECT_TRUE(h.events.pending().empty()) << "a line without its line feed";
  ASSERT_TRUE(h.sim.mainLoop.exited());
  EXPECT_EQ(*h.sim.mainLoop.exitStatus(), 0);
  EXPECT_EQ(h.sim.mainLoop.exitTime(), toSeconds(GetParam().expected.back().at));
}

// Runs where a permission or the platform ends the run before or instead of listening.
INSTANTIATE_TEST_SUITE_P(
    Refusals, SessionScenario,
    ::testing::Values(
        Scenario{
            "SpeechDenied",
            [](Harness& h) {
              h.sim.permissions.speech = {kSpeechDenied, 0.5};
            },
            {at(0.5, error("Speech recognition permission was not granted")), at(0.5, kEnded)}},
        Scenario{
            "SpeechRestricted",
            [](Harness& h) {
              h.sim.permissions.speech = {kSpeechRestricted, 0.5};
            },
            {at(0.5, error("Speech recognition permission was not granted")), at(0.5, kEnded)}},
        Scenario{
            "SpeechNotDeterminedCountsAsRefused",
            [](Harness& h) {
              h.sim.permissions.speech = {kSpeechNotDetermined, 0.5};
            },
            {at(0.5, error("Speech recognition permission was not granted")), at(0.5, kEnded)}},
        Scenario{"MicrophoneRestricted",
                 [](Harness& h) { h.sim.permissions.microphoneStatus = kCaptureRestricted; },
                 {at(0, error("Microphone permission was not granted")), at(0, kEnded)}},
        Scenario{"MicrophoneDenied",
                 [](Harness& h) { h.sim.permissions.microphoneStatus = kCaptureDenied; },
                 {at(0, error("Microphone permission was not granted")), at(0, kEnded)}},
        Scenario{"MicrophoneAskedAndRefusedLate",
                 [](Harness& h) {
                   h.sim.permissions.microphoneStatus = kCaptureNotDetermined;
                   h.sim.permissions.microphoneAccess = {false, 2.5};
                 },
                 {at(2.5, error("Microphone permission was not granted")), at(2.5, kEnded)}},
        Scenario{"RefusalAfterTheStopLineStillWritesItsOwnError",
                 [](Harness& h) {
                   h.sim.permissions.microphoneStatus = kCaptureNotDetermined;
                   h.sim.permissions.microphoneAccess = {false, 3.0};
                   h.stopLineAt(1.0);
                 },
                 {at(3.0, error("Microphone permission was not granted")), at(3.0, kEnded)}},
        Scenario{
            "SpeechRefusalAfterTheStopLine",
            [](Harness& h) {
              h.sim.permissions.speech = {kSpeechDenied, 2.0};
              h.stopLineAt(1.0);
            },
            {at(2.0, error("Speech recognition permission was not granted")), at(2.0, kEnded)}},
        Scenario{"NoRecognizerForTheLocale",
                 [](Harness& h) { h.sim.speech.recognizerExists = false; },
                 {at(0, error("macOS speech recognition is unavailable")), at(0, kEnded)}},
        Scenario{"RecognizerUnavailable",
                 [](Harness& h) { h.sim.speech.available = false; },
                 {at(0, error("macOS speech recognition is unavailable")), at(0, kEnded)}},
        // The platform says why; the core picks the text.
        Scenario{"RecognizerModelsUnavailable",
                 [](Harness& h) {
                   h.sim.speech.recognizerExists = false;
                   h.sim.speech.unavailableReason = ErrorReason::recognizerUnavailable;
                 },
                 {at(0, error("Speech recognition is unavailable")), at(0, kEnded)}},
        Scenario{"NoInputSampleRate",
                 [](Harness& h) { h.sim.audio.sampleRate = 0; },
                 {at(0, error("No microphone input is available")), at(0, kEnded)}},
        Scenario{"NaNInputSampleRate",
                 [](Harness& h) { h.sim.audio.sampleRate = std::nan(""); },
                 {at(0, error("No microphone input is available")), at(0, kEnded)}},
        Scenario{"NoInputChannels",
                 [](Harness& h) { h.sim.audio.channelCount = 0; },
                 {at(0, error("No microphone input is available")), at(0, kEnded)}},
        Scenario{"EngineStartFails",
                 [](Harness& h) { h.sim.audio.startFailure = "The device is in use \"here\""; },
                 {at(0, error(R"(Could not start microphone: The device is in use \"here\")")),
                  at(0, kEnded)}},
        // Whatever the reason of a failed start, the platform's description follows the prefix.
        Scenario{"EngineStartFailsWithAReason",
                 [](Harness& h) {
                   h.sim.audio.startFailure = "Connection refused";
                   h.sim.audio.startFailureReason = ErrorReason::serverUnreachable;
                 },
                 {at(0, error("Could not start microphone: Connection refused")), at(0, kEnded)}}),
    [](const auto& p) { return std::string(p.param.name); });

// The audio engine refuses to capture: the tap (for instance after the input device switched
// format between reading it and installing the tap), the preparation or the start. The engine's
// reason follows the prefix; nothing is retried and "ready" is never written.
const std::string kFormatChanged =
    "required condition is false: format.sampleRate == hwFormat.sampleRate";
INSTANTIATE_TEST_SUITE_P(
    CaptureRefused, SessionScenario,
    ::testing::Values(
        Scenario{
            "TapRefusedAfterTheMicrophonePrompt",
            [](Harness& h) {
              h.sim.permissions.microphoneStatus = 0;
              h.sim.permissions.microphoneAccess = {true, 1.5};
              h.sim.audio.installFailure = kFormatChanged;
              h.buffersFrom(1.6, 3.0, 0.1, SimBuffer::loud());
            },
            {at(1.5, error("Could not start microphone: " + kFormatChanged)), at(1.5, kEnded)}},
        Scenario{"PrepareFailsAfterTheTap",
                 [](Harness& h) {
                   h.sim.permissions.speech = {3, 0.75};
                   h.sim.audio.prepareFailure = "required condition is false: IsFormatSampleRate";
                 },
                 {at(0.75, error("Could not start microphone: required condition is false: "
                                 "IsFormatSampleRate")),
                  at(0.75, kEnded)}},
        Scenario{
            "StartRaisesAfterTheTap",
            [](Harness& h) {
              h.sim.permissions.speech = {3, 0.25};
              h.sim.audio.startFailure = kFormatChanged;
            },
            {at(0.25, error("Could not start microphone: " + kFormatChanged)), at(0.25, kEnded)}},
        Scenario{
            "TapRefusedAfterTheStopLineStillWritesItsOwnError",
            [](Harness& h) {
              h.sim.permissions.speech = {3, 2.0};
              h.sim.audio.installFailure = kFormatChanged;
              h.stopLineAt(1.0);
            },
            {at(2.0, error("Could not start microphone: " + kFormatChanged)), at(2.0, kEnded)}}),
    [](const auto& p) { return std::string(p.param.name); });

// Runs that listen and end on a result, an error or the grace period.
INSTANTIATE_TEST_SUITE_P(
    Recognition, SessionScenario,
    ::testing::Values(
        Scenario{"SpeechThenQuietGivesTheFinalTranscript",
                 [](Harness& h) {
                   h.buffersFrom(0.1, 1.0, 0.1, SimBuffer::loud());
                   h.buffersFrom(1.1, 5.0, 0.1, SimBuffer::quiet());
                   h.resultAt(0.6, "go");
                   h.resultAt(0.9, "go cue");
                   h.finalAfterEndAudio("go cue five", 0.3);
                 },
                 // Last mark at 1.0; the first tick more than 1.25 s later is 2.4.
                 {at(0, kReady), at(0.6, partial("go")), at(0.9, partial("go cue")),
                  at(2.7, final("go cue five")), at(2.7, kEnded)}},
        Scenario{"FinalWithErrorReportsOnlyTheFinal",
                 [](Harness& h) { h.resultAt(1.0, "blackout", true, "ignored failure"); },
                 {at(0, kReady), at(1.0, final("blackout")), at(1.0, kEnded)}},
        Scenario{"PartialWithErrorWhileListening",
                 [](Harness& h) { h.resultAt(1.0, "fade", false, "Recognition failed: 1101"); },
                 {at(0, kReady), at(1.0, partial("fade")),
                  at(1.0, error("Recognition failed: 1101")), at(1.0, kEnded)}},
        Scenario{"ErrorAloneWhileListeningIsPassedThroughVerbatim",
                 [](Harness& h) {
                   h.resultAt(2.0, std::nullopt, false, "Ung\xc3\xbcltige \\ Anfrage");
                 },
                 {at(0, kReady), at(2.0, error("Ung\xc3\xbcltige \\\\ Anfrage")),
                  at(2.0, kEnded)}},
        Scenario{"RecognizerErrorWithAReasonGetsTheCoreText",
                 [](Harness& h) {
                   h.resultAt(1.0, std::nullopt, false, "model load failed",
                              ErrorReason::recognizerUnavailable);
                 },
                 {at(0, kReady), at(1.0, error("Speech recognition is unavailable")),
                  at(1.0, kEnded)}},
        Scenario{"NeitherResultNorErrorDoesNothing",
                 [](Harness& h) {
                   h.resultAt(1.0, std::nullopt);
                   h.stopLineAt(2.0);
                 },
                 {at(0, kReady), at(6.0, kTimedOut), at(6.0, kEnded)}},
        Scenario{"EmptyTranscriptIsStillATranscript",
                 [](Harness& h) { h.resultAt(1.0, "", true); },
                 {at(0, kReady), at(1.0, final("")), at(1.0, kEnded)}},
        Scenario{"AfterTheStopLinePartialsAreWrittenAndErrorsIgnored",
                 [](Harness& h) {
                   h.stopLineAt(1.0);
                   h.resultAt(1.5, "record cue");
                   h.resultAt(2.0, std::nullopt, false, "late failure");
                   h.resultAt(2.5, "record cue two", false, "another failure");
                 },
                 // The grace period counts from the stop line, not from the error.
                 {at(0, kReady), at(1.5, partial("record cue")),
                  at(2.5, partial("record cue two")), at(5.0, kTimedOut), at(5.0, kEnded)}},
        Scenario{"GracePeriodCountsFromTheStopLine",
                 [](Harness& h) { h.stopLineAt(3.0); },
                 {at(0, kReady), at(7.0, kTimedOut), at(7.0, kEnded)}},
        Scenario{"FinalWithinTheGracePeriod",
                 [](Harness& h) {
                   h.stopLineAt(3.0);
                   h.finalAfterEndAudio("park channel nine", 3.9);
                 },
                 {at(0, kReady), at(6.9, final("park channel nine")), at(6.9, kEnded)}},
        Scenario{"SecondStopLineStartsNoSecondGracePeriod",
                 [](Harness& h) {
                   h.stopLineAt(1.0);
                   h.stopLineAt(4.5);
                 },
                 {at(0, kReady), at(5.0, kTimedOut), at(5.0, kEnded)}},
        Scenario{"ResultsAfterTheEndAreIgnored",
                 [](Harness& h) {
                   h.resultAt(1.0, "go", true);
                   h.resultAt(1.0, "again", true);
                 },
                 {at(0, kReady), at(1.0, final("go")), at(1.0, kEnded)}}),
    [](const auto& p) { return std::string(p.param.name); });

// The stop line while a permission prompt is still open.
INSTANTIATE_TEST_SUITE_P(
    StopLineBeforeCapture, SessionScenario,
    ::testing::Values(
        Scenario{"CaptureStartsAfterTheStopLine",
                 [](Harness& h) {
                   h.sim.permissions.speech = {kSpeechAuthorized, 2.0};
                   h.stopLineAt(1.0);
                   // Loud then quiet would end listening, but every tick returns at once.
                   h.buffersFrom(2.1, 2.5, 0.1, SimBuffer::loud());
                   h.resultAt(3.0, "go");
                 },
                 {at(2.0, kReady), at(3.0, partial("go")), at(5.0, kTimedOut), at(5.0, kEnded)}},
        Scenario{"FinalAfterLateCaptureStillEndsTheRun",
                 [](Harness& h) {
                   h.sim.permissions.speech = {kSpeechAuthorized, 2.0};
                   h.stopLineAt(1.0);
                   h.resultAt(4.0, "go", true);
                 },
                 {at(2.0, kReady), at(4.0, final("go")), at(4.0, kEnded)}},
        Scenario{"PromptStillOpenWhenTheGracePeriodEnds",
                 [](Harness& h) {
                   h.sim.permissions.speech = {kSpeechAuthorized, std::nullopt};
                   h.stopLineAt(1.0);
                 },
                 {at(5.0, kTimedOut), at(5.0, kEnded)}},
        Scenario{"NoSpeechIsNeverReportedAfterAnEarlyStopLine",
                 [](Harness& h) {
                   h.sim.permissions.speech = {kSpeechAuthorized, 0.5};
                   h.stopLineAt(0.25);
                   h.buffersFrom(0.6, 14.0, 0.1, SimBuffer::quiet());
                 },
                 {at(0.5, kReady), at(4.25, kTimedOut), at(4.25, kEnded)}},
        Scenario{"StartFailureAfterTheStopLine",
                 [](Harness& h) {
                   h.sim.permissions.speech = {kSpeechAuthorized, 2.0};
                   h.sim.audio.startFailure = "busy";
                   h.stopLineAt(1.0);
                 },
                 {at(2.0, error("Could not start microphone: busy")), at(2.0, kEnded)}}),
    [](const auto& p) { return std::string(p.param.name); });

// Capture that stops by itself: while listening it ends the run with the text for its reason;
// once the audio has ended it is not reported, and the grace period decides.
INSTANTIATE_TEST_SUITE_P(
    CaptureStopped, SessionScenario,
    ::testing::Values(
        Scenario{"ServerLostWhileListening",
                 [](Harness& h) {
                   h.resultAt(0.8, "channel");
                   h.captureStopsAt(1.5, ErrorReason::serverLost, "Connection terminated");
                 },
                 {at(0, kReady), at(0.8, partial("channel")),
                  at(1.5, error("Lost the connection to the sound server: Connection terminated")),
                  at(1.5, kEnded)}},
        Scenario{
            "DeviceRemovedWhileListening",
            [](Harness& h) { h.captureStopsAt(2.0, ErrorReason::deviceRemoved, "No such entity"); },
            {at(0, kReady), at(2.0, error("The microphone was removed")), at(2.0, kEnded)}},
        Scenario{
            "StreamFailedWhileListening",
            [](Harness& h) { h.captureStopsAt(0.4, ErrorReason::streamFailed, "Bad state"); },
            {at(0, kReady), at(0.4, error("The microphone stopped: Bad state")), at(0.4, kEnded)}},
        Scenario{"DeviceChangedWhileListening",
                 [](Harness& h) {
                   h.captureStopsAt(3.0, ErrorReason::deviceChanged, "configuration changed");
                 },
                 // Capture starts again on a new engine and listening goes on to its limit; the
                 // capture-restart scenarios cover the change in full.
                 {at(0, kReady), at(12.2, kNoSpeech), at(12.2, kEnded)}},
        Scenario{
            "StopWithoutAReasonCountsAsAFailedStream",
            [](Harness& h) { h.captureStopsAt(1.0, ErrorReason::unspecified, "Gone \"away\""); },
            {at(0, kReady), at(1.0, error(R"(The microphone stopped: Gone \"away\")")),
             at(1.0, kEnded)}},
        Scenario{"StopAfterSpeechBeforeTheQuietEndsIt",
                 [](Harness& h) {
                   h.buffersFrom(0.1, 1.0, 0.1, SimBuffer::loud());
                   h.finalAfterEndAudio("go", 0.1);
                   // 1.2 s after the last mark: listening has not ended yet.
                   h.captureStopsAt(2.2, ErrorReason::deviceRemoved, "");
                 },
                 {at(0, kReady), at(2.2, error("The microphone was removed")), at(2.2, kEnded)}},
        Scenario{"StopRacingTheStopLineIsNotReported",
                 [](Harness& h) {
                   h.stopLineAt(1.0);
                   h.sim.audio.stopsByItselfDuringStop = {{ErrorReason::serverLost, "gone"}};
                 },
                 {at(0, kReady), at(5.0, kTimedOut), at(5.0, kEnded)}},
        Scenario{"StopRacingTheStopLineThenFinal",
                 [](Harness& h) {
                   h.stopLineAt(1.0);
                   h.sim.audio.stopsByItselfDuringStop = {{ErrorReason::deviceRemoved, ""}};
                   h.finalAfterEndAudio("park channel nine", 0.5);
                 },
                 {at(0, kReady), at(1.5, final("park channel nine")), at(1.5, kEnded)}},
        Scenario{"StopRacingTheEndOfTheUtteranceIsNotReported",
                 [](Harness& h) {
                   h.bufferAt(1.0, SimBuffer::loud());
                   h.sim.audio.stopsByItselfDuringStop = {{ErrorReason::streamFailed, "x"}};
                   h.finalAfterEndAudio("go cue", 0.2);
                 },
                 // The quiet ends listening at the tick at 2.4; the stop posted then is ignored.
                 {at(0, kReady), at(2.6, final("go cue")), at(2.6, kEnded)}},
        Scenario{"StopRacingTheListeningLimitIsNotReported",
                 [](Harness& h) {
                   h.buffersFrom(0.1, 20.0, 0.1, SimBuffer::loud());
                   h.sim.audio.stopsByItselfDuringStop = {{ErrorReason::serverLost, "gone"}};
                 },
                 {at(0, kReady), at(16.2, kTimedOut), at(16.2, kEnded)}}),
    [](const auto& p) { return std::string(p.param.name); });

// Utterance detection: the voice marks and the completion poll.
INSTANTIATE_TEST_SUITE_P(
    UtteranceDetection, SessionScenario,
    ::testing::Values(
        Scenario{"SilenceForTwelveSeconds",
                 [](Harness& h) {
                   h.buffersFrom(0.05, 13.0, 0.05, SimBuffer::quiet());
                   h.resultAt(3.0, "um");
                 },
                 // 12.0 is not more than 12.0: the first tick after it is 12.2.
                 {at(0, kReady), at(3.0, partial("um")), at(12.2, kNoSpeech), at(12.2, kEnded)}},
        Scenario{"PermissionPromptDoesNotShortenListening",
                 [](Harness& h) {
                   h.sim.permissions.microphoneStatus = kCaptureNotDetermined;
                   h.sim.permissions.microphoneAccess = {true, 3.0};
                 },
                 {at(3.0, kReady), at(15.2, kNoSpeech), at(15.2, kEnded)}},
        Scenario{"SpeechThatNeverPausesEndsAtTheLimit",
                 [](Harness& h) { h.buffersFrom(0.1, 20.0, 0.1, SimBuffer::loud()); },
                 {at(0, kReady), at(16.2, kTimedOut), at(16.2, kEnded)}},
        Scenario{"SpeechThatNeverPausesThenFinal",
                 [](Harness& h) {
                   h.buffersFrom(0.1, 20.0, 0.1, SimBuffer::loud());
                   h.finalAfterEndAudio("channels one thru ten at full", 0.5);
                 },
                 {at(0, kReady), at(12.7, final("channels one thru ten at full")),
                  at(12.7, kEnded)}},
        Scenario{"VoiceFirstHeardAtElevenAndAHalfSeconds",
                 [](Harness& h) {
                   h.bufferAt(11.5, SimBuffer::loud());
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 // Only 0.7 s of quiet at 12.2, but the limit has passed.
                 {at(0, kReady), at(12.3, final("go")), at(12.3, kEnded)}},
        Scenario{"OneLoudBufferThenQuiet",
                 [](Harness& h) {
                   h.bufferAt(1.0, SimBuffer::loud());
                   h.buffersFrom(1.1, 8.0, 0.1, SimBuffer::quiet());
                 },
                 // 2.2 is 1.2 s after the mark; 2.4 is the first tick more than 1.25 s after.
                 {at(0, kReady), at(6.4, kTimedOut), at(6.4, kEnded)}},
        Scenario{"QuietOfExactlyTheTrailingSilenceDoesNotEnd",
                 [](Harness& h) {
                   h.bufferAt(0.75, SimBuffer::loud());
                   h.finalAfterEndAudio("go", 0.0);
                 },
                 // At 2.0 the quiet has lasted exactly 1.25 s: not more, so 2.2 ends it.
                 {at(0, kReady), at(2.2, final("go")), at(2.2, kEnded)}},
        Scenario{"QuietMeasuredFromWhenTheMarkRanAfterALatePrompt",
                 [](Harness& h) {
                   h.sim.permissions.speech = {kSpeechAuthorized, 1.5};
                   h.bufferAt(2.0, SimBuffer::loud());
                   h.finalAfterEndAudio("go", 0.0);
                 },
                 // Ticks at 1.7, 1.9, ...: 3.3 is 1.3 s after the mark.
                 {at(1.5, kReady), at(3.3, final("go")), at(3.3, kEnded)}},
        Scenario{"LevelExactlyAtTheThresholdIsNotVoice",
                 [](Harness& h) {
                   h.buffersFrom(0.1, 13.0, 0.1, SimBuffer::constant(0.012f, 2));
                 },
                 {at(0, kReady), at(12.2, kNoSpeech), at(12.2, kEnded)}},
        Scenario{"SoundOnlyOnTheSecondChannelIsNotVoice",
                 [](Harness& h) {
                   h.sim.audio.channelCount = 2;
                   h.buffersFrom(0.1, 13.0, 0.1,
                                 SimBuffer({std::vector<float>(1024, 0.0f),
                                            std::vector<float>(1024, 0.9f)}));
                 },
                 {at(0, kReady), at(12.2, kNoSpeech), at(12.2, kEnded)}},
        Scenario{"BuffersWithoutFloatDataOrFramesAreNotVoice",
                 [](Harness& h) {
                   SimBuffer noFrames = SimBuffer::loud();
                   noFrames.setFrameLength(0);
                   h.buffersFrom(0.1, 13.0, 0.2, noFrames);
                   h.buffersFrom(0.2, 13.0, 0.2,
                                 SimBuffer({std::vector<float>(1024, 0.9f)}, false));
                 },
                 {at(0, kReady), at(12.2, kNoSpeech), at(12.2, kEnded)}},
        Scenario{"NaNSamplesAreNotVoice",
                 [](Harness& h) {
                   std::vector<float> samples(1024, 0.9f);
                   samples[100] = std::numeric_limits<float>::quiet_NaN();
                   h.buffersFrom(0.1, 13.0, 0.1, SimBuffer({samples}));
                 },
                 {at(0, kReady), at(12.2, kNoSpeech), at(12.2, kEnded)}},
        Scenario{"VoiceMarkQueuedBehindTheStopLineChangesNothing",
                 [](Harness& h) {
                   h.sim.mainLoop.at(1.0, [&h] {
                     h.sim.mainLoop.async([&h] { h.session->endAudio(); });
                     h.sim.audio.deliver(SimBuffer::loud());  // its mark runs after endAudio
                   });
                 },
                 {at(0, kReady), at(5.0, kTimedOut), at(5.0, kEnded)}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tavrel::sim
