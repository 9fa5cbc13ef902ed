// Whole runs of the speech session on the simulated platform: every way a run can end, with the
// exact lines written and the exact virtual times they were written at.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "harness.h"

namespace tavrel::sim {
namespace {

using transcriber::platform::ErrorReason;
using transcriber::platform::kCaptureDenied;
using transcriber::platform::kCaptureNotDetermined;
using transcriber::platform::kCaptureRestricted;
using transcriber::platform::kSpeechAuthorized;
using transcriber::platform::kSpeechDenied;
using transcriber::platform::kSpeechNotDetermined;
using transcriber::platform::kSpeechRestricted;

// Runs a real session on the simulated platform in virtual time and checks what comes out. The
// first part is tables of scenarios: each script sets up permissions, audio and results before the
// session is made, and one shared body compares every line with its time stamp, then the exit. The
// second part reads the platform's call log to check which calls were made and in which order. The
// times follow from a poll every 0.2 s after "ready", 1.25 s of quiet after the last voice mark, a
// 12 s listening limit and a 4 s grace period after the end of audio.
const std::string kReady = R"({"type":"ready"})";
const std::string kEnded = R"({"type":"ended"})";
// Puts the message into the JSON as it stands, without escaping, so a caller whose text holds
// quotes or backslashes passes them already escaped. Building the line by hand keeps the
// expectation independent of formatEvent.
std::string error(const std::string& message) {
  return R"({"type":"error","message":")" + message + R"("})";
}
std::string partial(const std::string& text) {
  return R"({"type":"partial","transcript":")" + text + R"("})";
}
// The word final is special only in class and virtual function declarations, so it can name a
// function here.
std::string final(const std::string& text) {
  return R"({"type":"final","transcript":")" + text + R"("})";
}

const std::string kTimedOut = error("Speech recognition timed out");
const std::string kNoSpeech = error("No speech was detected");

// One row of the tables. The script runs on a fresh harness before the session exists, so it can
// change what construction and start will find.
struct Scenario {
  const char* name;
  std::function<void(Harness&)> script;
  // Must hold at least one line: the expected exit time is taken from the last one.
  std::vector<StampedLine> expected;
};

// gtest finds this by argument lookup and prints the name in a failure, instead of the bytes of
// the struct.
void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

// An empty fixture shared by all the scenario tables below; each table adds its rows under its own
// prefix.
class SessionScenario : public ::testing::TestWithParam<Scenario> {};

// The order matters: the script first, then the run, which makes the session, starts it and drives
// the loop until the exit.
TEST_P(SessionScenario, WritesExactlyTheseLinesAtTheseTimes) {
  Harness h;
  GetParam().script(h);
  h.run();
  // Compares text and virtual microseconds together, so a right line at a wrong tick fails as
  // well.
  EXPECT_EQ(h.lines(), GetParam().expected);
  EXPECT_TRUE(h.events.pending().empty()) << "a line without its line feed";
  // Stops here if the loop ran dry without an exit, because the next line dereferences the exit
  // status.
  ASSERT_TRUE(h.sim.mainLoop.exited());
  EXPECT_EQ(*h.sim.mainLoop.exitStatus(), 0);
  // The process must exit at the very moment "ended" is written, with no timer or callback holding
  // it up.
  EXPECT_EQ(h.sim.mainLoop.exitTime(), toSeconds(GetParam().expected.back().at));
}

// Runs where a permission or the platform ends the run before or instead of listening.
INSTANTIATE_TEST_SUITE_P(
    Refusals, SessionScenario,
    ::testing::Values(
        Scenario{
            "SpeechDenied",
            [](Harness& h) {
              // The second value is when the prompt is answered. The error carries that time,
              // which shows that the session waits for the answer and ends the run in the same
              // instant.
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
              // A prompt that comes back still undetermined is no permission; the session does not
              // ask again.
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
                   // An undetermined status makes the session ask for access, and the refusal
                   // comes 2.5 s later. A status already denied or restricted, as in the rows
                   // above, ends the run at 0 without a prompt.
                   h.sim.permissions.microphoneStatus = kCaptureNotDetermined;
                   h.sim.permissions.microphoneAccess = {false, 2.5};
                 },
                 {at(2.5, error("Microphone permission was not granted")), at(2.5, kEnded)}},
        Scenario{"RefusalAfterTheStopLineStillWritesItsOwnError",
                 [](Harness& h) {
                   // The stop line at 1.0 starts a grace period to 5.0. The refusal at 3.0 falls
                   // inside it and is still reported, rather than being swallowed or turned into
                   // the timeout.
                   h.sim.permissions.microphoneStatus = kCaptureNotDetermined;
                   h.sim.permissions.microphoneAccess = {false, 3.0};
                   h.stopLineAt(1.0);
                 },
                 {at(3.0, error("Microphone permission was not granted")), at(3.0, kEnded)}},
        Scenario{
            "SpeechRefusalAfterTheStopLine",
            [](Harness& h) {
              // As for the microphone: the grace period would run to 5.0, and the refusal at 2.0
              // ends the run first.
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
                   // The same missing recogniser as two rows up, but with a reason given, which
                   // selects another text.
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
                   // The reason alone would suggest another text, but a failed start keeps its
                   // prefix and the platform's words.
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
// In each row the error carries the time of the permission answer: the capture set-up runs
// straight on from it, so a refusal at any step is reported in the same instant.
INSTANTIATE_TEST_SUITE_P(
    CaptureRefused, SessionScenario,
    ::testing::Values(
        Scenario{
            "TapRefusedAfterTheMicrophonePrompt",
            [](Harness& h) {
              // With this status the session asks for access, so the tap is tried at 1.5, when the
              // answer arrives.
              h.sim.permissions.microphoneStatus = 0;
              h.sim.permissions.microphoneAccess = {true, 1.5};
              h.sim.audio.installFailure = kFormatChanged;
              // These buffers would come after the run has ended; they must add nothing to the two
              // lines.
              h.buffersFrom(1.6, 3.0, 0.1, SimBuffer::loud());
            },
            {at(1.5, error("Could not start microphone: " + kFormatChanged)), at(1.5, kEnded)}},
        Scenario{"PrepareFailsAfterTheTap",
                 [](Harness& h) {
                   // The tap is already in place when the preparation fails, so this takes a
                   // different way out from a refused tap, with the same prefix in the text.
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
              // The permission arrives at 2.0, a second after the stop line, and capture is tried
              // all the same. Its failure is reported then, not hidden until the grace period ends
              // at 5.0.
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
                   // The answer is timed from the end of audio: 2.4 + 0.3 = 2.7, well before the
                   // grace period would end at 6.4.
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
                   // The platform's text reaches the line unchanged apart from JSON escaping: the
                   // UTF-8 letter stays, and the one backslash in the message becomes two in the
                   // line.
                   h.resultAt(2.0, std::nullopt, false, "Ung\xc3\xbcltige \\ Anfrage");
                 },
                 {at(0, kReady), at(2.0, error("Ung\xc3\xbcltige \\\\ Anfrage")),
                  at(2.0, kEnded)}},
        Scenario{"RecognizerErrorWithAReasonGetsTheCoreText",
                 [](Harness& h) {
                   // With a reason, the recogniser's own words are dropped in favour of the fixed
                   // text; compare the row above, where no reason is given and the words pass
                   // through.
                   h.resultAt(1.0, std::nullopt, false, "model load failed",
                              ErrorReason::recognizerUnavailable);
                 },
                 {at(0, kReady), at(1.0, error("Speech recognition is unavailable")),
                  at(1.0, kEnded)}},
        Scenario{"NeitherResultNorErrorDoesNothing",
                 [](Harness& h) {
                   // An empty callback must not end the run or count as an error. The stop line at
                   // 2.0 then starts the grace period, which ends at 6.0.
                   h.resultAt(1.0, std::nullopt);
                   h.stopLineAt(2.0);
                 },
                 {at(0, kReady), at(6.0, kTimedOut), at(6.0, kEnded)}},
        Scenario{"EmptyTranscriptIsStillATranscript",
                 [](Harness& h) { h.resultAt(1.0, "", true); },
                 {at(0, kReady), at(1.0, final("")), at(1.0, kEnded)}},
        Scenario{"AfterTheStopLinePartialsAreWrittenAndErrorsIgnored",
                 [](Harness& h) {
                   // Once the audio has ended, an error no longer ends the run, whether it comes
                   // alone (2.0) or with a partial (2.5). The partial that comes with an error is
                   // still written.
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
                   // 3.0 + 3.9 = 6.9, a tenth of a second before the grace period would end at
                   // 7.0.
                   h.stopLineAt(3.0);
                   h.finalAfterEndAudio("park channel nine", 3.9);
                 },
                 {at(0, kReady), at(6.9, final("park channel nine")), at(6.9, kEnded)}},
        Scenario{"SecondStopLineStartsNoSecondGracePeriod",
                 [](Harness& h) {
                   // A grace period restarted by the second stop line would end at 8.5; the first
                   // one decides, at 5.0.
                   h.stopLineAt(1.0);
                   h.stopLineAt(4.5);
                 },
                 {at(0, kReady), at(5.0, kTimedOut), at(5.0, kEnded)}},
        Scenario{"ResultsAfterTheEndAreIgnored",
                 [](Harness& h) {
                   // Both results arrive at the same virtual time. The first finishes the run, so
                   // the second finds nothing left to do and no line follows "ended".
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
                   // The prompt is answered after the stop line, and capture still starts and
                   // writes "ready". The grace period keeps counting from the stop line: 1.0 + 4 =
                   // 5.0, not 6.0 as it would from "ready".
                   h.sim.permissions.speech = {kSpeechAuthorized, 2.0};
                   h.stopLineAt(1.0);
                   // Loud then quiet would end listening, but every tick returns at once.
                   h.buffersFrom(2.1, 2.5, 0.1, SimBuffer::loud());
                   h.resultAt(3.0, "go");
                 },
                 {at(2.0, kReady), at(3.0, partial("go")), at(5.0, kTimedOut), at(5.0, kEnded)}},
        Scenario{"FinalAfterLateCaptureStillEndsTheRun",
                 [](Harness& h) {
                   // The request is made only after the stop line, yet its final at 4.0 is taken
                   // because the grace period lasts until 5.0.
                   h.sim.permissions.speech = {kSpeechAuthorized, 2.0};
                   h.stopLineAt(1.0);
                   h.resultAt(4.0, "go", true);
                 },
                 {at(2.0, kReady), at(4.0, final("go")), at(4.0, kEnded)}},
        Scenario{"PromptStillOpenWhenTheGracePeriodEnds",
                 [](Harness& h) {
                   // No answer ever comes, so the grace period alone ends the run, and "ready" is
                   // not written.
                   h.sim.permissions.speech = {kSpeechAuthorized, std::nullopt};
                   h.stopLineAt(1.0);
                 },
                 {at(5.0, kTimedOut), at(5.0, kEnded)}},
        Scenario{"NoSpeechIsNeverReportedAfterAnEarlyStopLine",
                 [](Harness& h) {
                   // The quiet buffers run past the 12 s listening limit, but the grace period
                   // from 0.25 ends first, at 4.25, and its text is the timeout.
                   h.sim.permissions.speech = {kSpeechAuthorized, 0.5};
                   h.stopLineAt(0.25);
                   h.buffersFrom(0.6, 14.0, 0.1, SimBuffer::quiet());
                 },
                 {at(0.5, kReady), at(4.25, kTimedOut), at(4.25, kEnded)}},
        Scenario{"StartFailureAfterTheStopLine",
                 [](Harness& h) {
                   // Capture is tried when the permission comes at 2.0, inside the grace period to
                   // 5.0, so the failed start is reported at once.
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
                   // The partial written before the loss stays; the run ends with an error and no
                   // final.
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
                   // This answer would come 0.1 s after an end of audio. The removal ends the run
                   // with its error instead, so the final is not written.
                   h.finalAfterEndAudio("go", 0.1);
                   // 1.2 s after the last mark: listening has not ended yet.
                   h.captureStopsAt(2.2, ErrorReason::deviceRemoved, "");
                 },
                 {at(0, kReady), at(2.2, error("The microphone was removed")), at(2.2, kEnded)}},
        Scenario{"StopRacingTheStopLineIsNotReported",
                 [](Harness& h) {
                   // The simulated engine reports a stop of its own while the session is stopping
                   // it. By then the audio has ended, so the report is dropped and the grace
                   // period runs to 5.0.
                   h.stopLineAt(1.0);
                   h.sim.audio.stopsByItselfDuringStop = {{ErrorReason::serverLost, "gone"}};
                 },
                 {at(0, kReady), at(5.0, kTimedOut), at(5.0, kEnded)}},
        Scenario{"StopRacingTheStopLineThenFinal",
                 [](Harness& h) {
                   // The same race, now with an answer: the dropped report must not keep the final
                   // at 1.0 + 0.5 = 1.5 from being written.
                   h.stopLineAt(1.0);
                   h.sim.audio.stopsByItselfDuringStop = {{ErrorReason::deviceRemoved, ""}};
                   h.finalAfterEndAudio("park channel nine", 0.5);
                 },
                 {at(0, kReady), at(1.5, final("park channel nine")), at(1.5, kEnded)}},
        Scenario{"StopRacingTheEndOfTheUtteranceIsNotReported",
                 [](Harness& h) {
                   // Here the quiet ends listening, not the stop line: the mark is at 1.0, the end
                   // of audio at 2.4 and the final at 2.6.
                   h.bufferAt(1.0, SimBuffer::loud());
                   h.sim.audio.stopsByItselfDuringStop = {{ErrorReason::streamFailed, "x"}};
                   h.finalAfterEndAudio("go cue", 0.2);
                 },
                 // The quiet ends listening at the tick at 2.4; the stop posted then is ignored.
                 {at(0, kReady), at(2.6, final("go cue")), at(2.6, kEnded)}},
        Scenario{"StopRacingTheListeningLimitIsNotReported",
                 [](Harness& h) {
                   // Voice without a pause reaches the listening limit at the 12.2 tick, and the 4
                   // s grace period then gives 16.2. The stop reported during that tick changes
                   // neither time.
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
                   // A transcript is not a voice mark. Although "um" was recognised at 3.0, no
                   // buffer was loud, so the run still ends with the no-speech error.
                   h.resultAt(3.0, "um");
                 },
                 // 12.0 is not more than 12.0: the first tick after it is 12.2.
                 {at(0, kReady), at(3.0, partial("um")), at(12.2, kNoSpeech), at(12.2, kEnded)}},
        Scenario{"PermissionPromptDoesNotShortenListening",
                 [](Harness& h) {
                   // The limit counts from "ready" at 3.0, not from the start of the run: 3.0 +
                   // 12.2 = 15.2.
                   h.sim.permissions.microphoneStatus = kCaptureNotDetermined;
                   h.sim.permissions.microphoneAccess = {true, 3.0};
                 },
                 {at(3.0, kReady), at(15.2, kNoSpeech), at(15.2, kEnded)}},
        Scenario{"SpeechThatNeverPausesEndsAtTheLimit",
                 [](Harness& h) { h.buffersFrom(0.1, 20.0, 0.1, SimBuffer::loud()); },
                 {at(0, kReady), at(16.2, kTimedOut), at(16.2, kEnded)}},
        Scenario{"SpeechThatNeverPausesThenFinal",
                 [](Harness& h) {
                   // The limit ends listening at 12.2 even in the middle of speech, but since a
                   // voice was heard the recogniser is still asked for a final, which comes at
                   // 12.7.
                   h.buffersFrom(0.1, 20.0, 0.1, SimBuffer::loud());
                   h.finalAfterEndAudio("channels one thru ten at full", 0.5);
                 },
                 {at(0, kReady), at(12.7, final("channels one thru ten at full")),
                  at(12.7, kEnded)}},
        Scenario{"VoiceFirstHeardAtElevenAndAHalfSeconds",
                 [](Harness& h) {
                   // A single mark makes the difference at the limit: without it this tick would
                   // write the no-speech error; with it the audio ends and the final follows at
                   // 12.3.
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
                   // With no delay, the final arrives at the very tick that ended the audio, so
                   // its time shows that tick directly.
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
                   // The comparison with the threshold is strict, so a level equal to it leaves
                   // the run without a voice mark until the limit.
                   h.buffersFrom(0.1, 13.0, 0.1, SimBuffer::constant(0.012f, 2));
                 },
                 {at(0, kReady), at(12.2, kNoSpeech), at(12.2, kEnded)}},
        Scenario{"SoundOnlyOnTheSecondChannelIsNotVoice",
                 [](Harness& h) {
                   // The voice check looks at the first channel alone; 0.9 on the second one does
                   // not count.
                   h.sim.audio.channelCount = 2;
                   h.buffersFrom(0.1, 13.0, 0.1,
                                 SimBuffer({std::vector<float>(1024, 0.0f),
                                            std::vector<float>(1024, 0.9f)}));
                 },
                 {at(0, kReady), at(12.2, kNoSpeech), at(12.2, kEnded)}},
        Scenario{"BuffersWithoutFloatDataOrFramesAreNotVoice",
                 [](Harness& h) {
                   // Two kinds of unusable buffer take turns, at 0.1, 0.3 and so on and at 0.2,
                   // 0.4 and so on: one with loud samples but a frame length of zero, and one
                   // flagged as having no float data. Neither may leave a voice mark.
                   SimBuffer noFrames = SimBuffer::loud();
                   noFrames.setFrameLength(0);
                   h.buffersFrom(0.1, 13.0, 0.2, noFrames);
                   h.buffersFrom(0.2, 13.0, 0.2,
                                 SimBuffer({std::vector<float>(1024, 0.9f)}, false));
                 },
                 {at(0, kReady), at(12.2, kNoSpeech), at(12.2, kEnded)}},
        Scenario{"NaNSamplesAreNotVoice",
                 [](Harness& h) {
                   // A single NaN among 1023 loud samples is enough to keep the buffer from
                   // counting as voice.
                   std::vector<float> samples(1024, 0.9f);
                   samples[100] = std::numeric_limits<float>::quiet_NaN();
                   h.buffersFrom(0.1, 13.0, 0.1, SimBuffer({samples}));
                 },
                 {at(0, kReady), at(12.2, kNoSpeech), at(12.2, kEnded)}},
        Scenario{"VoiceMarkQueuedBehindTheStopLineChangesNothing",
                 [](Harness& h) {
                   // The queue keeps its order: endAudio is posted first, and the loud buffer
                   // posts its mark behind it. The mark therefore finds the audio already ended,
                   // and the run times out 4 s after the stop line.
                   h.sim.mainLoop.at(1.0, [&h] {
                     h.sim.mainLoop.async([&h] { h.session->endAudio(); });
                     h.sim.audio.deliver(SimBuffer::loud());  // its mark runs after endAudio
                   });
                 },
                 {at(0, kReady), at(5.0, kTimedOut), at(5.0, kEnded)}}),
    [](const auto& p) { return std::string(p.param.name); });

// Inputs of several channels, and inputs whose rate changes: the recogniser hears one channel at
// the rate of the first input, whatever the input is. The simulated recogniser, like the
// system's, stays silent for the whole request once it has been handed a buffer of several
// channels or of another rate.
// The input's configuration changes at `t`, once `before` has set the platform up for what
// follows (a restart that fails, say).
void changeAt(Harness& h, double t, double rate, std::uint32_t channels,
              std::function<void(SimAudio&)> before = {}) {
  // The harness is captured by reference and must outlive the run; the other values are kept as
  // copies in the closure until the change happens.
  h.sim.mainLoop.at(t, [&h, rate, channels, before = std::move(before)] {
    // Runs at the time of the change, not while the script is set up: a failure set earlier would
    // hit the first start of capture instead of the restart. An empty function means there is
    // nothing to prepare.
    if (before) before(h.sim.audio);
    h.sim.audio.changeConfiguration(rate, channels);
  });
}

const SimBuffer kLoudStereo = SimBuffer::constant(0.5f, 1024, 2);
// Loud on the first channel and silent on the others, in 1024 frames. Needs at least one channel,
// because the first is written without a check.
SimBuffer voiceOnFirstOf(std::uint32_t channels) {
  std::vector<std::vector<float>> samples(channels, std::vector<float>(1024, 0.0f));
  samples[0].assign(1024, 0.5f);
  return SimBuffer(samples);
}

INSTANTIATE_TEST_SUITE_P(
    InputFormats, SessionScenario,
    ::testing::Values(
        Scenario{"MonoInputIsHeardAsItComes",
                 [](Harness& h) {
                   h.buffersFrom(0.1, 1.0, 0.1, SimBuffer::loud());
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 // The last mark at 1.0; 2.4 is the first tick more than 1.25 s after it.
                 {at(0, kReady), at(2.5, final("go")), at(2.5, kEnded)}},
        Scenario{"TwoChannelInterfaceIsHeardInMono",
                 [](Harness& h) {
                   // Without a conversion the simulated recogniser would fall silent and the run
                   // would time out at 6.4, so the final at 2.5 shows that it was handed one
                   // channel.
                   h.sim.audio.channelCount = 2;
                   h.buffersFrom(0.1, 1.0, 0.1, kLoudStereo);
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 {at(0, kReady), at(2.5, final("go")), at(2.5, kEnded)}},
        Scenario{"EightChannelInterfaceWithTheVoiceOnItsFirstInput",
                 [](Harness& h) {
                   h.sim.audio.channelCount = 8;
                   h.buffersFrom(0.1, 1.0, 0.1, voiceOnFirstOf(8));
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 {at(0, kReady), at(2.5, final("go")), at(2.5, kEnded)}},
        Scenario{"TwoChannelsUnconvertedAreRefusedSilently",
                 [](Harness& h) {
                   // The converters hand the buffers on unchanged. The voice check works on the
                   // input itself, so the audio still ends at 2.4; the final does not come, and
                   // the grace period ends at 6.4.
                   h.sim.audio.channelCount = 2;
                   h.sim.audio.convertersPassThrough = true;
                   h.buffersFrom(0.1, 1.0, 0.1, kLoudStereo);
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 // The voice check still ends listening; the recogniser never answers.
                 {at(0, kReady), at(6.4, kTimedOut), at(6.4, kEnded)}},
        Scenario{"ChangedRateUnconvertedIsRefusedSilently",
                 [](Harness& h) {
                   // The buffer at 0.3 has the first rate and needs no conversion. Those after the
                   // change at 0.5 arrive at 16000 Hz, and one of them is enough to silence the
                   // request, although the first buffer was fine.
                   h.sim.audio.convertersPassThrough = true;
                   h.bufferAt(0.3, SimBuffer::loud());
                   changeAt(h, 0.5, 16000.0, 1);
                   h.buffersFrom(0.6, 1.0, 0.1, SimBuffer::loud());
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 {at(0, kReady), at(6.4, kTimedOut), at(6.4, kEnded)}},
        Scenario{"ConverterRefusedAtTheStart",
                 [](Harness& h) {
                   // Two channels need a converter from the very first start, so its refusal is a
                   // failed start, before "ready". The same refusal in a restart gives another
                   // text, as in the configuration changes below.
                   h.sim.audio.channelCount = 2;
                   h.sim.audio.converterFailure = "unsupported format";
                 },
                 {at(0, error("Could not start microphone: unsupported format")), at(0, kEnded)}},
        Scenario{"RecogniserThatTakesAnyFormatGetsTheInputAsItIs",
                 [](Harness& h) {
                   h.sim.speech.oneChannelAtOneRate = false;
                   h.sim.audio.channelCount = 2;
                   // This failure would end the run if a converter were requested, so reaching the
                   // final shows that none was.
                   h.sim.audio.converterFailure = "never asked";
                   h.buffersFrom(0.1, 1.0, 0.1, kLoudStereo);
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 {at(0, kReady), at(2.5, final("go")), at(2.5, kEnded)}}),
    [](const auto& p) { return std::string(p.param.name); });

// The input's configuration changes: a headset that switches to its hands-free profile as
// capture opens it, another input chosen while listening, a change after the stop line. While
// listening capture starts again on a new engine that feeds the same request; the limits and
// the voice marks go on as before; only a restart that still fails a second after the
// change ends the run (the retries: restart_retry_test.cpp).
const std::string kChanged = error("The microphone was changed");

INSTANTIATE_TEST_SUITE_P(
    ConfigurationChanges, SessionScenario,
    ::testing::Values(
        Scenario{"HeadsetSwitchesProfileRightAfterStart",
                 [](Harness& h) {
                   h.sim.audio.changesRightAfterStart = {{16000.0, 1}};
                   h.buffersFrom(0.1, 1.0, 0.1, SimBuffer::loud());
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 {at(0, kReady), at(2.5, final("go")), at(2.5, kEnded)}},
        Scenario{"ChangeDuringPrepare",
                 [](Harness& h) {
                   h.sim.audio.changesDuringPrepare = {{44100.0, 2}};
                   h.buffersFrom(0.1, 1.0, 0.1, kLoudStereo);
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 {at(0, kReady), at(2.5, final("go")), at(2.5, kEnded)}},
        Scenario{"ChangeWhileSpeaking",
                 [](Harness& h) {
                   changeAt(h, 0.55, 16000.0, 1);
                   h.buffersFrom(0.1, 1.0, 0.1, SimBuffer::loud());
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 // The marks after the restart count: the last at 1.0 ends listening at 2.4.
                 {at(0, kReady), at(2.5, final("go")), at(2.5, kEnded)}},
        Scenario{"VoiceOnlyAfterTheRestartIsHeard",
                 [](Harness& h) {
                   changeAt(h, 2.0, 24000.0, 2);
                   h.buffersFrom(3.0, 4.0, 0.1, kLoudStereo);
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 {at(0, kReady), at(5.5, final("go")), at(5.5, kEnded)}},
        Scenario{"ListeningLimitCountsFromTheFirstReady",
                 [](Harness& h) {
                   changeAt(h, 5.0, 16000.0, 1);
                   h.buffersFrom(0.1, 13.0, 0.1, SimBuffer::quiet());
                 },
                 {at(0, kReady), at(12.2, kNoSpeech), at(12.2, kEnded)}},
        Scenario{"SpeechThatNeverPausesAcrossARestart",
                 [](Harness& h) {
                   changeAt(h, 6.05, 16000.0, 1);
                   h.buffersFrom(0.1, 20.0, 0.1, SimBuffer::loud());
                 },
                 {at(0, kReady), at(16.2, kTimedOut), at(16.2, kEnded)}},
        Scenario{"TwoChangesInARow",
                 [](Harness& h) {
                   changeAt(h, 1.05, 16000.0, 1);
                   changeAt(h, 2.05, 48000.0, 2);
                   h.buffersFrom(0.1, 1.0, 0.1, SimBuffer::loud());
                   h.buffersFrom(1.1, 2.5, 0.1, kLoudStereo);
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 // The last mark at 2.5; 3.8 is the first tick more than 1.25 s after it.
                 {at(0, kReady), at(3.9, final("go")), at(3.9, kEnded)}},
        Scenario{"ChangeAfterTheStopLineThenFinal",
                 [](Harness& h) {
                   h.stopLineAt(1.0);
                   changeAt(h, 1.2, 16000.0, 1);
                   h.finalAfterEndAudio("go", 0.5);
                 },
                 {at(0, kReady), at(1.5, final("go")), at(1.5, kEnded)}},
        Scenario{"ChangeAfterTheStopLineThenNoFinal",
                 [](Harness& h) {
                   h.stopLineAt(1.0);
                   changeAt(h, 2.0, 16000.0, 1);
                 },
                 {at(0, kReady), at(5.0, kTimedOut), at(5.0, kEnded)}},
        Scenario{"ChangeAfterTheQuietEndedListening",
                 [](Harness& h) {
                   h.bufferAt(0.5, SimBuffer::loud());
                   changeAt(h, 1.9, 16000.0, 1);
                 },
                 // Listening ended at 1.8; the grace period runs to 5.8 untouched.
                 {at(0, kReady), at(5.8, kTimedOut), at(5.8, kEnded)}},
        Scenario{"RestartFindsNoInput",
                 [](Harness& h) {
                   changeAt(h, 2.0, 16000.0, 0);
                 },
                 {at(0, kReady), at(3.0, kChanged), at(3.0, kEnded)}},
        Scenario{"RestartRightAfterStartFindsNoInput",
                 [](Harness& h) { h.sim.audio.changesRightAfterStart = {{16000.0, 0}}; },
                 {at(0, kReady), at(1.0, kChanged), at(1.0, kEnded)}},
        Scenario{"RestartTapRefused",
                 [](Harness& h) {
                   changeAt(h, 2.0, 16000.0, 1, [](SimAudio& a) { a.installFailure = "format mismatch"; });
                 },
                 {at(0, kReady), at(3.0, kChanged), at(3.0, kEnded)}},
        Scenario{"RestartConverterRefused",
                 [](Harness& h) {
                   changeAt(h, 2.0, 16000.0, 1, [](SimAudio& a) { a.converterFailure = "unsupported format"; });
                 },
                 {at(0, kReady), at(3.0, kChanged), at(3.0, kEnded)}},
        Scenario{"RestartPrepareFails",
                 [](Harness& h) {
                   changeAt(h, 2.0, 16000.0, 1, [](SimAudio& a) { a.prepareFailure = "busy"; });
                 },
                 {at(0, kReady), at(3.0, kChanged), at(3.0, kEnded)}},
        Scenario{"RestartStartFails",
                 [](Harness& h) {
                   changeAt(h, 2.0, 16000.0, 1, [](SimAudio& a) { a.startFailure = "-10868"; });
                 },
                 {at(0, kReady), at(3.0, kChanged), at(3.0, kEnded)}},
        Scenario{"RestartedEngineThatChangesAgainRightAfterStart",
                 [](Harness& h) {
                   changeAt(h, 2.0, 44100.0, 1, [](SimAudio& a) { a.changesRightAfterStart = {{16000.0, 0}}; });
                 },
                 {at(0, kReady), at(3.0, kChanged), at(3.0, kEnded)}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// What the session calls on the platform, and in which order.

std::vector<std::string> callsBetween(const CallLog& log, const std::string& first,
                                      const std::string& last) {
  // Cuts the log from one call to another, both included. The result is empty if either is missing
  // or they come in the wrong order: a missing last call has a negative index, which is below that
  // of the first. A comparison with a full list then fails and shows nothing found.
  const auto calls = log.calls();
  const long from = log.indexOf(first), to = log.indexOf(last);
  if (from < 0 || to < from) return {};
  return {calls.begin() + from, calls.begin() + to + 1};
}

// Making the session must not ask for permissions or touch the input; that waits for the start.
// The whole log is compared, so any additional call fails.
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

// Asking for support and requiring on-device recognition are separate expectations, because a
// system can be asked and answer no.
struct OnDeviceCase {
  transcriber::platform::OperatingSystemVersion version;
  bool supported;
  bool asksForSupport;
  bool requiresOnDevice;
};

class OnDeviceRule : public ::testing::TestWithParam<OnDeviceCase> {};

// The version and the support flag are set before the run, since the session reads them while it
// builds the request.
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

// Below version 13 the session does not ask at all, even though 12.7.6 is set to support it. From
// 13 on it asks, and the answer decides: the two 13.0.0 rows differ only in that.
INSTANTIATE_TEST_SUITE_P(Versions, OnDeviceRule,
                         ::testing::Values(OnDeviceCase{{12, 7, 6}, true, false, false},
                                           OnDeviceCase{{13, 0, 0}, true, true, true},
                                           OnDeviceCase{{13, 0, 0}, false, true, false},
                                           OnDeviceCase{{15, 2, 1}, true, true, true}));

// The engine stops and the tap goes before the recogniser is told, so no buffer can reach the
// request after its end. The grace timer starts last.
TEST(SessionCalls, EndAudioStopsCaptureBeforeTellingTheRecognizer) {
  Harness h;
  h.stopLineAt(1.0);
  h.run();
  EXPECT_EQ(callsBetween(h.sim.log, "engine.stop", "scheduledTimer:4.000000 once"),
            (std::vector<std::string>{"engine.stop", "removeTapOnBus:0", "request.endAudio",
                                      "scheduledTimer:4.000000 once"}));
  EXPECT_EQ(h.sim.log.count("removeTapOnBus:0"), 1) << "finish must not remove the tap again";
  // Counted over the whole run, so the clean-up at the end of the grace period must also see that
  // the engine has already stopped.
  EXPECT_EQ(h.sim.log.count("engine.stop"), 1);
}

// The second stop line comes inside the grace period, while the run is still alive, and must
// neither end the request again nor start a second timer.
TEST(SessionCalls, EndAudioTwiceCallsTheRecognizerOnce) {
  Harness h;
  h.stopLineAt(1.0);
  h.stopLineAt(2.0);
  h.run();
  EXPECT_EQ(h.sim.log.count("request.endAudio"), 1);
  EXPECT_EQ(h.sim.log.count("scheduledTimer:4.000000 once"), 1);
}

// At the stop line there is no request yet; it is made at 2.0 when the permission comes. It gets
// its tap, but no end of audio is sent to it, and the grace period closes the run.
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
  // Scheduled after the stop line for the same time, so its post lands behind the one that calls
  // endAudio. The check therefore runs once the audio has ended: the poll is gone and one timer is
  // left.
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
    // Whether the first input already needs a converter. The change to 16000 Hz later needs one in
    // every case.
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
    // Ten buffers before the change at 1.05 and ten after it: all 20 must reach the one request,
    // with none refused.
    h.buffersFrom(0.1, 1.0, 0.1, c.buffer);
    changeAt(h, 1.05, 16000.0, 1);
    h.buffersFrom(1.1, 2.0, 0.1, SimBuffer::loud());
    h.finalAfterEndAudio("go", 0.1);
    h.run();
    // One request serves both engines, so its counters cover the buffers on either side of the
    // change.
    const auto& request = *h.sim.speech.requests.at(0);
    EXPECT_EQ(request.appended.load(), 20);
    EXPECT_EQ(request.refused.load(), 0);
    // Stereo and eight channels make one converter at the start and one at the restart; mono makes
    // just the second.
    ASSERT_EQ(h.sim.audio.converters.size(), c.converts ? 2u : 1u);
    // The target is the first input's rate, so the eight-channel case converts to 96000 Hz even
    // when the input falls to 16000. The rate is rounded to an integer because to_string on a
    // double would add decimals.
    EXPECT_TRUE(h.sim.log.contains("converter.init:16000 Hz 1 ch to " +
                                   std::to_string(std::llround(c.rate)) + " Hz 1 ch"));
    // Index 0 is "ready", so the final must come straight after it.
    EXPECT_EQ(h.events.texts().at(1), final("go"));
  }
}

// The stop removes the engine's observer: a change after it reaches no handler at all, whether
// the stop line or the quiet ended listening, or the run ended.
TEST(SessionCalls, ChangeAfterAStopReachesNoHandler) {
  // The first way ends listening at 1.0 by the stop line. The second has its mark at 0.1, so the
  // quiet ends it at the 1.4 tick. Both grace periods are still open when the change comes at 3.0.
  const std::function<void(Harness&)> stops[] = {
      [](Harness& h) { h.stopLineAt(1.0); },
      [](Harness& h) { h.bufferAt(0.1, SimBuffer::loud()); },
  };
  for (const auto& stop : stops) {
    Harness h;
    stop(h);
    // Starts as true so that the check also fails if the change never happened.
    bool handlerRan = true;
    h.sim.mainLoop.at(
        3.0, [&h, &handlerRan] { handlerRan = h.sim.audio.changeConfiguration(16000.0, 1); });
    h.run();
    EXPECT_FALSE(handlerRan);
    // No second engine may be made for a change that comes after capture has stopped.
    EXPECT_EQ(h.sim.audio.enginesMade, 1);
  }
}

TEST(SessionLifecycle, PromptThatStaysOpenEndsNothing) {
  Harness h;
  h.sim.permissions.speech = {kSpeechAuthorized, std::nullopt};
  // Nothing in this run leads to an exit, so the horizon is what brings the loop back, after ten
  // virtual minutes.
  h.sim.mainLoop.setHorizon(600.0);
  h.run();
  EXPECT_FALSE(h.sim.mainLoop.exited());
  EXPECT_TRUE(h.lines().empty());
  // The poll waits for capture and the grace period for a stop line, so without either no timer
  // runs and waiting for the user has no limit.
  EXPECT_EQ(h.sim.mainLoop.liveTimers(), 0u);
}

TEST(SessionLifecycle, FinishTwiceWritesEndedOnce) {
  Harness h;
  h.resultAt(1.0, "go", true);
  h.run();
  ASSERT_TRUE(h.session->isFinished());
  // A direct second call, as a late callback might make it. It must not write "ended" or exit
  // again.
  h.session->finish();  // returns at once: the run is already finishing
  // Collects anything the second call might have written; without it an additional line would stay
  // unread in the pipe. The time stamp does not matter, as only the texts are compared.
  h.events.drain(0);
  EXPECT_EQ(h.events.texts(), (std::vector<std::string>{kReady, final("go"), kEnded}));
  EXPECT_EQ(h.sim.log.count("exit:0"), 1);
}

// Drops the harness's reference between the request for permission and its answer. Pending
// callbacks must not keep the session alive or use it once it is gone.
TEST(SessionLifecycle, CallbacksDoNothingOnceTheSessionIsGone) {
  Harness h;
  h.makeSession();
  h.session->start();
  h.session.reset();  // the permission answer is still on its way
  // Drives the loop directly, because the harness's own run would make a new session first.
  h.sim.mainLoop.run();
  EXPECT_TRUE(h.lines().empty());
  // The microphone check is the next step after the speech answer, so its absence shows that the
  // answer went nowhere.
  EXPECT_FALSE(h.sim.log.contains("authorizationStatusForMediaType:audio"));
}

}  // namespace
}  // namespace tavrel::sim
