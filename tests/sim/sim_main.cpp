// speech-transcriber's real entry point on the simulated platform, for whole-process tests.
//
// Usage: speech-transcriber-sim [speech|silence|deny]
//   speech   permissions granted, an instruction spoken from 0.3 s to 1.3 s, partial results,
//            and the final transcript 0.3 s after the end of audio (the default)
//   silence  permissions granted, quiet input only
//   deny     the speech-recognition permission is refused
//   pending  the speech-recognition prompt is never answered
// The stop line comes from the real standard input, read by the real stop watcher.
#include <chrono>
#include <cstring>

#include "entry.h"
#include "sim_platform.h"

int main(int argc, char** argv) {
  const char* scenario = argc > 1 ? argv[1] : "speech";
  static tavrel::sim::SimPlatform sim;
  sim.system.realExit = true;
  // Real-time slices for the stop watcher's post to land before virtual time moves on.
  sim.mainLoop.setRealTimeWaitPerStep(std::chrono::microseconds(1000));
  sim.mainLoop.setHorizon(1e9);
  sim.permissions.speech = {tavrel::transcriber::platform::kSpeechAuthorized, 0.05};

  if (std::strcmp(scenario, "pending") == 0) {
    sim.permissions.speech = {tavrel::transcriber::platform::kSpeechAuthorized, std::nullopt};
  } else if (std::strcmp(scenario, "deny") == 0) {
    sim.permissions.speech = {tavrel::transcriber::platform::kSpeechDenied, 0.05};
  } else if (std::strcmp(scenario, "silence") == 0) {
    for (int i = 1; i <= 140; ++i) {
      sim.mainLoop.at(0.1 * i, [] { sim.audio.deliver(tavrel::sim::SimBuffer::quiet()); });
    }
  } else {
    for (int i = 3; i <= 40; ++i) {
      const bool loud = i <= 13;
      sim.mainLoop.at(0.1 * i, [loud] {
        sim.audio.deliver(loud ? tavrel::sim::SimBuffer::loud() : tavrel::sim::SimBuffer::quiet());
      });
    }
    sim.mainLoop.at(0.8, [] { sim.speech.deliver("channel", false, std::nullopt); });
    sim.mainLoop.at(1.2, [] { sim.speech.deliver("channel five at", false, std::nullopt); });
    sim.speech.onEndAudio = [] {
      sim.mainLoop.at(sim.mainLoop.currentTime() + 0.3,
                      [] { sim.speech.deliver("channel five at full", true, std::nullopt); });
    };
  }

  tavrel::transcriber::platform::Platform platform = sim.platform();
  tavrel::transcriber::runSpeechTranscriber(platform);
  return 0;
}
