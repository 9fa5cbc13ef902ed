#include "utterance_recorder.h"

#include <algorithm>

#include "listening.h"
#include "messages.h"
#include "voice_level.h"

namespace tavrel::transcriber {

UtteranceRecorder::UtteranceRecorder(platform::MainLoop& mainLoop, platform::Clock& clock,
                                     platform::AudioFramework& audio, Observer& observer,
                                     UtteranceRecorderTiming timing)
    : mainLoop_(mainLoop), clock_(clock), audio_(audio), observer_(observer), timing_(timing) {}

void UtteranceRecorder::start(bool probeOnly) {
  engine_ = audio_.makeAudioEngine();
  platform::AudioInputNode& input = engine_->inputNode();
  std::shared_ptr<platform::AudioFormat> format = input.inputFormatForBus(kInputBus);
  if (!format || !(format->sampleRate() > 0) || format->channelCount() == 0) {
    return fail("no-microphone", messages::kNoMicrophoneInput);
  }
  rate_ = format->sampleRate();
  if (!probeOnly) {
    const double seconds = timing_.waitSeconds + kListeningLimit + timing_.leadSeconds + 1.0;
    samples_.assign(static_cast<std::size_t>(rate_ * seconds), 0.0f);
  }

  std::shared_ptr<platform::Error> error;
  const bool installed = input.installTapOnBus(
      kInputBus, kTapBufferFrames, format,
      [this, probeOnly](const platform::PcmBuffer& buffer) {
        if (probeOnly) return;
        const float* const* channels = buffer.floatChannelData();
        const std::uint32_t n = buffer.frameLength();
        if (channels == nullptr || channels[0] == nullptr || n == 0) return;
        lastBufferAt_.store(clock_.now());
        const std::size_t at = written_.load(std::memory_order_relaxed);
        const std::size_t count = std::min<std::size_t>(n, samples_.size() - at);
        std::copy_n(channels[0], count, samples_.data() + at);
        written_.store(at + count, std::memory_order_release);
        if (count < n) full_.store(true);

        const float level = rootMeanSquareLevel(channels[0], n);
        float seen = loudest_.load();
        while (level > seen && !loudest_.compare_exchange_weak(seen, level)) {
        }
        // The buffer holds samples (checked above), so this is the session's voice check on the
        // level already measured, not a second pass over the samples.
        if (levelIsVoice(level)) {
          mainLoop_.async([this, at, end = at + count] { voiceMark(at, end); });
        }
      },
      &error);
  if (!installed) {
    return fail("start", error ? error->localizedDescription() : "unknown error");
  }
  // Capture that ends by itself (the server or the source went away) comes from the engine's own
  // thread; it is handled on the main thread like everything else.
  engine_->setCaptureStoppedHandler([this](std::shared_ptr<platform::Error> stopped) {
    if (!stopped_.exchange(true)) {
      mainLoop_.async([this, stopped = std::move(stopped)] { stoppedByItself(stopped.get()); });
    }
  });
  if (!engine_->prepare(&error) || !engine_->startAndReturnError(&error)) {
    input.removeTapOnBus(kInputBus);
    return fail("start", error ? error->localizedDescription() : "unknown error");
  }
  capturing_ = true;
  if (probeOnly) {
    stopCapture();
    finished_ = true;
    observer_.listening(rate_, format->channelCount());
    return;
  }
  startedAt_ = clock_.now();
  lastBufferAt_.store(startedAt_);
  observer_.listening(rate_, format->channelCount());
  poll_ = mainLoop_.scheduledTimer(kPollInterval, true, [this] { check(); });
  levels_ = mainLoop_.scheduledTimer(timing_.levelInterval, true, [this] {
    if (!finished_) observer_.level(loudest_.exchange(0.0f));
  });
}

void UtteranceRecorder::voiceMark(std::size_t begin, std::size_t end) {
  if (finished_) return;
  if (!heardVoice_) {
    heardVoice_ = true;
    voiceStartedAt_ = clock_.now();
    firstVoice_ = begin;
    observer_.voiceStarted();
  }
  lastVoiceAt_ = clock_.now();
  lastVoiceEnd_ = end;
}

// The same decision as the speech session's completion poll, except that the listening limit
// counts from the start of the voice: the speaker reads the prompt first.
void UtteranceRecorder::check() {
  if (finished_) return;
  const double now = clock_.now();
  // Tested first, so an utterance that ended in silence isn't marked as cut even when the limit
  // has passed too.
  if (heardVoice_ && now - lastVoiceAt_ > kTrailingSilence) return finish(false);
  if (heardVoice_ && (now - voiceStartedAt_ > kListeningLimit || full_.load())) {
    return finish(true);
  }
  if (!heardVoice_ && (now - startedAt_ > timing_.waitSeconds || full_.load())) {
    return fail("no-speech", messages::kNoSpeechDetected);
  }
  if (now - lastBufferAt_.load() > timing_.stalledSeconds) {
    return fail("stopped", "The microphone stopped delivering audio");
  }
}

void UtteranceRecorder::stoppedByItself(const platform::Error* error) {
  if (finished_) return;
  fail("stopped", messages::captureStopped(error));
}

void UtteranceRecorder::stopCapture() {
  if (poll_) poll_->invalidate();
  if (levels_) levels_->invalidate();
  poll_.reset();
  levels_.reset();
  // Timers are dropped even when capture never began; a repeated call ends here.
  if (!capturing_) return;
  capturing_ = false;
  // Once stop has returned the tap runs no more, so the samples are the main thread's.
  engine_->stop();
  engine_->inputNode().removeTapOnBus(kInputBus);
}

void UtteranceRecorder::finish(bool cutEnd) {
  stopCapture();
  finished_ = true;
  const std::size_t written = written_.load(std::memory_order_acquire);
  const auto lead = static_cast<std::size_t>(timing_.leadSeconds * rate_);
  const auto tail = static_cast<std::size_t>(timing_.tailSeconds * rate_);
  // Clamped at the buffer's start: with a lead of 24000 samples, voice at 60000 begins the cut at
  // 36000, voice at 10000 at 0.
  const std::size_t begin = firstVoice_ > lead ? firstVoice_ - lead : 0;
  const std::size_t end = std::min(written, lastVoiceEnd_ + tail);
  const bool cutStart = static_cast<double>(firstVoice_) < timing_.cutStartSeconds * rate_;
  // The pointer leads into samples_, not to a copy, so it is valid only while this buffer is.
  observer_.recorded(samples_.data() + begin, end - begin, rate_, cutStart, cutEnd);
}

void UtteranceRecorder::fail(const std::string& reason, const std::string& description) {
  stopCapture();
  finished_ = true;
  observer_.failed(reason, description);
}

}  // namespace tavrel::transcriber
