// One spoken utterance recorded from the microphone, for voice enrolment: capture starts at once,
// the recording begins where the voice begins and ends once the voice has been quiet for the
// trailing silence, by the same voice-level check and the same constants as the speech session.
//
// Main thread only, except the tap, which runs on the audio thread: it appends the first channel
// to storage allocated before capture starts, keeps the loudest level, and posts a voice mark for
// a loud buffer only; it takes no lock and allocates nothing for a quiet buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"

namespace tavrel::transcriber {

struct UtteranceRecorderTiming {
  // How long to wait for the voice to start, counted from the start of capture.
  double waitSeconds = 20.0;
  // Audio kept before the first loud buffer and after the last one: the quiet onset of a word and
  // its fading end are below the voice threshold.
  double leadSeconds = 0.5;
  double tailSeconds = 0.5;
  // Voice that starts within this much of the capture's start was most likely already going on.
  double cutStartSeconds = 0.1;
  // Period of the level reports.
  double levelInterval = 0.1;
  // Without a single buffer for this long, the microphone has stopped delivering.
  double stalledSeconds = 3.0;
};

class UtteranceRecorder {
 public:
  // What the recorder reports, on the main thread. After recorded or failed nothing more comes.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void listening(double sampleRate, std::uint32_t channelCount) = 0;
    // The loudest buffer's level since the last report (root mean square, full scale 1.0).
    virtual void level(float loudest) = 0;
    virtual void voiceStarted() = 0;
    // The recording: mono samples at the capture rate. cutStart: the voice was there as capture
    // began; cutEnd: it still went on at the listening limit.
    virtual void recorded(const float* samples, std::size_t count, double sampleRate, bool cutStart,
                          bool cutEnd) = 0;
    // reason: "no-microphone", "start", "no-speech" or "stopped"; the description is the
    // platform's own, or ours.
    virtual void failed(const std::string& reason, const std::string& description) = 0;
  };

  // The recorder must outlive the engine it makes, which it owns.
  UtteranceRecorder(platform::MainLoop& mainLoop, platform::Clock& clock,
                    platform::AudioFramework& audio, Observer& observer,
                    UtteranceRecorderTiming timing = {});
  UtteranceRecorder(const UtteranceRecorder&) = delete;
  UtteranceRecorder& operator=(const UtteranceRecorder&) = delete;

  // Starts capture and listening; the outcome comes through the observer. With probeOnly, capture
  // starts and stops again at once, and `listening` (or `failed`) is all that is reported.
  void start(bool probeOnly = false);

 private:
  void voiceMark(std::size_t begin, std::size_t end);
  void stoppedByItself(const platform::Error* error);
  void check();
  void finish(bool cutEnd);
  void fail(const std::string& reason, const std::string& description);
  void stopCapture();

  platform::MainLoop& mainLoop_;
  platform::Clock& clock_;
  platform::AudioFramework& audio_;
  Observer& observer_;
  UtteranceRecorderTiming timing_;

  // Written by the tap, read on the main thread.
  std::vector<float> samples_;           // first channel, at the capture rate
  std::atomic<std::size_t> written_{0};  // samples_[0, written_) are filled
  std::atomic<float> loudest_{0.0f};
  std::atomic<bool> full_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<double> lastBufferAt_{0.0};

  double rate_ = 0;
  double startedAt_ = 0;
  bool heardVoice_ = false;
  double voiceStartedAt_ = 0;
  double lastVoiceAt_ = 0;
  std::size_t firstVoice_ = 0;
  std::size_t lastVoiceEnd_ = 0;
  bool finished_ = false;
  bool capturing_ = false;
  std::shared_ptr<platform::Timer> poll_;
  std::shared_ptr<platform::Timer> levels_;
  // Last, so that it goes first: no tap call outlives what it writes to.
  std::unique_ptr<platform::AudioEngine> engine_;
};

}  // namespace tavrel::transcriber
