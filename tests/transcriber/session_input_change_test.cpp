// Whole runs of the speech session on the simulated platform whose input changes under it: its
// channels, its rate or its whole configuration, with the exact lines written and the exact
// virtual times they were written at.
#include <gtest/gtest.h>

#include "session_scenario.h"

namespace tavrel::sim {
namespace {

// Inputs of several channels, and inputs whose rate changes: the recogniser hears one channel at
// the rate of the first input, whatever the input is. The simulated recogniser, like the
// system's, stays silent for the whole request once it has been handed a buffer of several
// channels or of another rate.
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
                   h.sim.audio.channelCount = 2;
                   h.sim.audio.convertersPassThrough = true;
                   h.buffersFrom(0.1, 1.0, 0.1, kLoudStereo);
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 // The voice check still ends listening; the recogniser never answers.
                 {at(0, kReady), at(6.4, kTimedOut), at(6.4, kEnded)}},
        Scenario{"ChangedRateUnconvertedIsRefusedSilently",
                 [](Harness& h) {
                   h.sim.audio.convertersPassThrough = true;
                   h.bufferAt(0.3, SimBuffer::loud());
                   changeAt(h, 0.5, 16000.0, 1);
                   h.buffersFrom(0.6, 1.0, 0.1, SimBuffer::loud());
                   h.finalAfterEndAudio("go", 0.1);
                 },
                 {at(0, kReady), at(6.4, kTimedOut), at(6.4, kEnded)}},
        Scenario{"ConverterRefusedAtTheStart",
                 [](Harness& h) {
                   h.sim.audio.channelCount = 2;
                   h.sim.audio.converterFailure = "unsupported format";
                 },
                 {at(0, error("Could not start microphone: unsupported format")), at(0, kEnded)}},
        Scenario{"RecogniserThatTakesAnyFormatGetsTheInputAsItIs",
                 [](Harness& h) {
                   h.sim.speech.oneChannelAtOneRate = false;
                   h.sim.audio.channelCount = 2;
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

}  // namespace
}  // namespace tavrel::sim
