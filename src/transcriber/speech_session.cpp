#include "speech_session.h"

#include "messages.h"

namespace tavrel::transcriber {

using platform::Error;
using platform::RecognitionResult;

std::shared_ptr<SpeechSession> SpeechSession::create(platform::Platform& platform, int eventFd) {
  return std::make_shared<SpeechSession>(Token{}, platform, eventFd);
}

SpeechSession::SpeechSession(Token, platform::Platform& platform, int eventFd)
    : platform_(platform),
      eventFd_(eventFd),
      audioEngine(platform.audio.makeAudioEngine()),
      recognizer(platform.speech.makeRecognizer(kLocaleIdentifier)),
      startedAt(platform.clock.now()),
      lastVoiceAt(startedAt) {}

void SpeechSession::emitEvent(std::string_view type, const std::optional<std::string>& transcript,
                              const std::optional<std::string>& message) {
  emitTo(eventFd_, type, transcript, message);
}

void SpeechSession::emitError(const std::string& message) {
  emitEvent("error", {}, message);
}

void SpeechSession::start() {
  std::weak_ptr<SpeechSession> weak = weak_from_this();
  platform::MainLoop& mainLoop = platform_.mainLoop;
  platform_.permissions.requestSpeechRecognitionAuthorization(
      [weak, &mainLoop](platform::SpeechAuthorizationStatus status) {
        mainLoop.async([weak, status] {
          if (auto self = weak.lock()) self->handleSpeechAuthorization(status);
        });
      });
}

void SpeechSession::handleSpeechAuthorization(platform::SpeechAuthorizationStatus status) {
  if (status != platform::kSpeechAuthorized) {
    emitError(messages::kSpeechPermissionNotGranted);
    finish();
    return;
  }
  const platform::CaptureAuthorizationStatus microphone =
      platform_.permissions.microphoneAuthorizationStatus();
  if (microphone == platform::kCaptureAuthorized) {
    beginRecognition();
  } else if (microphone == platform::kCaptureNotDetermined) {
    requestMicrophoneAccess();
  } else {
    emitError(messages::kMicrophonePermissionNotGranted);
    finish();
  }
}

void SpeechSession::requestMicrophoneAccess() {
  std::weak_ptr<SpeechSession> weak = weak_from_this();
  platform::MainLoop& mainLoop = platform_.mainLoop;
  platform_.permissions.requestMicrophoneAccess([weak, &mainLoop](bool granted) {
    mainLoop.async([weak, granted] {
      if (auto self = weak.lock()) self->handleMicrophoneAccess(granted);
    });
  });
}

void SpeechSession::handleMicrophoneAccess(bool granted) {
  if (granted) {
    beginRecognition();
  } else {
    emitError(messages::kMicrophonePermissionNotGranted);
    finish();
  }
}

void SpeechSession::beginRecognition() {
  if (!recognizer || !recognizer->isAvailable()) {
    emitError(messages::recognitionUnavailable(platform_.speech.recognitionUnavailableReason()));
    finish();
    return;
  }

  auto newRequest = platform_.speech.makeAudioBufferRecognitionRequest();
  newRequest->setShouldReportPartialResults(true);
  if (platform_.system.operatingSystemVersion().majorVersion >= 13 &&
      recognizer->supportsOnDeviceRecognition()) {
    newRequest->setRequiresOnDeviceRecognition(true);
  }
  request = newRequest;

  // A refused tap leaves nothing installed, and no task has been started yet.
  if (std::optional<std::string> failure = installTap()) {
    emitError(*failure);
    finish();
    return;
  }

  std::weak_ptr<SpeechSession> weak = weak_from_this();
  platform::MainLoop& mainLoop = platform_.mainLoop;
  task = recognizer->recognitionTaskWithRequest(
      request,
      [weak, &mainLoop](std::shared_ptr<RecognitionResult> result, std::shared_ptr<Error> error) {
        mainLoop.async([weak, result = std::move(result), error = std::move(error)] {
          if (auto self = weak.lock()) self->handleRecognitionResult(result, error);
        });
      });

  // From here on finish undoes the tap and the task.
  std::shared_ptr<Error> startError;
  if (!startEngine(&startError)) {
    emitError(messages::couldNotStartMicrophone(startError.get()));
    finish();
    return;
  }

  const double startInstant = platform_.clock.now();
  startedAt = startInstant;
  lastVoiceAt = startInstant;
  timer = mainLoop.scheduledTimer(kPollInterval, true, [weak] {
    if (auto self = weak.lock()) self->checkForCompletion();
  });
  emitEvent("ready");
}

std::optional<std::string> SpeechSession::installTap() {
  platform::AudioInputNode& inputNode = audioEngine->inputNode();
  std::shared_ptr<platform::AudioFormat> format = inputNode.inputFormatForBus(kInputBus);
  if (!format || !(format->sampleRate() > 0) || format->channelCount() == 0) {
    return messages::kNoMicrophoneInput;
  }

  // The tap keeps the input's own format, so the voice check reads its first channel; what the
  // request hears is converted when it needs one channel at one rate and the input differs (an
  // interface of several channels, a headset whose rate changed with its profile).
  std::shared_ptr<platform::AudioConverter> converter;
  if (request->requiresOneChannelAtOneRate()) {
    if (!(requestSampleRate > 0)) requestSampleRate = format->sampleRate();
    if (format->channelCount() != 1 || format->sampleRate() != requestSampleRate) {
      std::shared_ptr<Error> converterError;
      converter = platform_.audio.makeConverter(*format, requestSampleRate, 1, &converterError);
      if (!converter) return messages::couldNotStartMicrophone(converterError.get());
    }
  }

  std::shared_ptr<Error> tapError;
  if (!inputNode.installTapOnBus(kInputBus, kTapBufferFrames, format,
                                 makeTapBlock(std::move(converter)), &tapError)) {
    return messages::couldNotStartMicrophone(tapError.get());
  }
  tapInstalled = true;
  return std::nullopt;
}

bool SpeechSession::startEngine(std::shared_ptr<Error>* outError) {
  std::weak_ptr<SpeechSession> weak = weak_from_this();
  platform::MainLoop& mainLoop = platform_.mainLoop;
  audioEngine->setCaptureStoppedHandler(
      [weak, &mainLoop, engine = engineGeneration](std::shared_ptr<Error> error) {
        mainLoop.async([weak, engine, error = std::move(error)] {
          if (auto self = weak.lock()) self->handleCaptureStopped(error, engine);
        });
      });
  return audioEngine->prepare(outError) && audioEngine->startAndReturnError(outError);
}

// The engine that stopped itself is not started again: that fails once the hardware has moved
// on, and a tap in the format read before raises. It is stopped, which also ends its
// configuration-change observer, loses its tap and is replaced by a new engine that reads the
// format again. The request, the task, the poll and the voice marks carry on as they were; the
// poll goes on while a retry waits, so the quiet and the listening limit still end listening.
void SpeechSession::beginRestart() {
  releaseCapture();
  restartRetriesLeft = kRestartRetries;
  retryRestart();
}

void SpeechSession::retryRestart() {
  restartTimer.reset();
  if (restartCapture()) return;
  const double nextTry = platform_.clock.now() + kRestartRetryInterval;
  if (restartRetriesLeft == 0 || nextTry > startedAt + kListeningLimit) {
    emitError(messages::kMicrophoneChanged);
    finish();
    return;
  }
  --restartRetriesLeft;
  std::weak_ptr<SpeechSession> weak = weak_from_this();
  restartTimer = platform_.mainLoop.scheduledTimer(kRestartRetryInterval, false, [weak] {
    auto self = weak.lock();
    if (self && !self->finished && !self->audioEnded) self->retryRestart();
  });
}

bool SpeechSession::restartCapture() {
  replacedEngine = std::move(audioEngine);
  audioEngine = platform_.audio.makeAudioEngine();
  engineStopped = false;
  ++engineGeneration;
  std::shared_ptr<Error> startError;
  if (!installTap() && startEngine(&startError)) return true;
  releaseCapture();
  return false;
}

void SpeechSession::releaseCapture() {
  if (!engineStopped) {
    audioEngine->stop();
    engineStopped = true;
  }
  if (tapInstalled) {
    audioEngine->inputNode().removeTapOnBus(kInputBus);
    tapInstalled = false;
  }
}

void SpeechSession::handleRecognitionResult(const std::shared_ptr<RecognitionResult>& result,
                                            const std::shared_ptr<Error>& error) {
  if (finished) return;
  if (result) {
    const bool isFinal = result->isFinal();
    emitEvent(isFinal ? "final" : "partial", result->bestTranscriptionFormattedString());
    if (isFinal) {
      finish();
      return;
    }
  }
  // While draining, the grace period decides the outcome; an error then is not reported.
  if (error && !audioEnded) {
    emitError(messages::textFor(error.get()));
    finish();
  }
}

// Capture that stops by itself is handled as a recogniser error is: while listening it ends the
// run; once the audio has ended, capture is over anyway and the grace period decides. A change of
// the input's configuration ends the run only when capture cannot start again after it, within
// the retries.
void SpeechSession::handleCaptureStopped(const std::shared_ptr<Error>& error, unsigned engine) {
  if (finished || audioEnded || engine != engineGeneration) return;
  if (error && error->reason() == platform::ErrorReason::deviceChanged) {
    beginRestart();
    return;
  }
  emitError(messages::captureStopped(error.get()));
  finish();
}

void SpeechSession::endAudio() {
  if (audioEnded || finished) return;
  audioEnded = true;
  stopCapture();
  if (request) request->endAudio();

  // The grace period is owned by the main loop alone and never cancelled.
  std::weak_ptr<SpeechSession> weak = weak_from_this();
  (void)platform_.mainLoop.scheduledTimer(kGracePeriod, false, [weak] {
    auto self = weak.lock();
    if (!self || self->finished) return;
    self->emitError(messages::kRecognitionTimedOut);
    self->finish();
  });
}

// The engine is stopped whether it runs or not, once: one that stopped by itself still has its
// capture-stopped handler until it is told to stop.
void SpeechSession::stopCapture() {
  for (std::shared_ptr<platform::Timer>* pending : {&timer, &restartTimer}) {
    if (*pending) {
      (*pending)->invalidate();
      pending->reset();
    }
  }
  releaseCapture();
}

void SpeechSession::finish() {
  if (finished) return;
  finished = true;
  stopCapture();
  if (task) task->cancel();
  task.reset();
  request.reset();
  emitEvent("ended");
  platform_.system.exitProcess(0);
}

}  // namespace tavrel::transcriber
