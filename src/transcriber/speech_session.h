// The one speech session of a run: permissions, capture, recognition, end-of-utterance detection
// and the event stream, all driven from the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "event_stream.h"
#include "listening.h"
#include "platform.h"

namespace tavrel::transcriber {

// How long the final transcript is awaited once listening has ended, in seconds.
inline constexpr double kGracePeriod = 4.0;

inline constexpr const char* kLocaleIdentifier = "en_GB";

// After the input's configuration changed, a capture that cannot start again at once (a headset
// switching profile shows no channels, or refuses to start, for a moment) is tried again every
// interval, this many times: up to one second after the change, less than the quiet that ends
// an utterance, and never past the listening limit. Then the run ends with the change.
inline constexpr double kRestartRetryInterval = 0.25;
inline constexpr int kRestartRetries = 4;

// Everything but the audio thread's work runs on the main thread; handlers handed to the platform
// hold weak references and do nothing once the session is gone. The voice mark alone holds the
// session until it has run.
class SpeechSession : public std::enable_shared_from_this<SpeechSession> {
 public:
  // Creates the engine and the recogniser; asks for nothing yet. Events go to `eventFd`.
  static std::shared_ptr<SpeechSession> create(platform::Platform& platform,
                                               int eventFd = kStandardOutput);

  SpeechSession(const SpeechSession&) = delete;
  SpeechSession& operator=(const SpeechSession&) = delete;

  // Asks for the speech-recognition permission and returns at once.
  void start();
  void requestMicrophoneAccess();
  void beginRecognition();
  // Ends capture, tells the recogniser the audio is over and starts the grace period.
  void endAudio();
  // Stops the completion poll, the engine and the tap; safe in any state.
  void stopCapture();
  // Writes "ended" and ends the process; returns only when the run is already finishing.
  void finish();
  // One tick of the completion poll.
  void checkForCompletion();

  // Read-only views for tests and diagnostics.
  bool isFinished() const { return finished; }
  bool hasHeardVoice() const { return heardVoice; }
  bool isTapInstalled() const { return tapInstalled; }
  bool hasRequest() const { return request != nullptr; }
  bool hasTask() const { return task != nullptr; }
  bool hasTimer() const { return timer != nullptr; }

 private:
  struct Token {};

 public:
  SpeechSession(Token, platform::Platform& platform, int eventFd);

 private:
  void handleSpeechAuthorization(platform::SpeechAuthorizationStatus status);
  void handleMicrophoneAccess(bool granted);
  void handleRecognitionResult(const std::shared_ptr<platform::RecognitionResult>& result,
                               const std::shared_ptr<platform::Error>& error);
  void handleCaptureStopped(const std::shared_ptr<platform::Error>& error, unsigned engine);
  // Reads the input format of the current engine and installs the tap in it, with a converter
  // when the request needs its audio in another format. The text of the failure, if any.
  std::optional<std::string> installTap();
  // Hands the current engine the capture-stopped handler, prepares and starts it.
  bool startEngine(std::shared_ptr<platform::Error>* outError);
  // After the input's configuration changed: the engine that stopped itself is released and
  // capture is started again, at once and then on the retry timer, until it starts or the
  // retries are spent.
  void beginRestart();
  // One try: capture on a new engine, feeding the same request. False, with the new engine
  // released, when it could not start.
  bool restartCapture();
  void retryRestart();
  // Stops the engine and removes its tap: nothing more reaches the request or the core from it.
  void releaseCapture();
  void markVoice();
  void emitError(const std::string& message);
  void emitEvent(std::string_view type, const std::optional<std::string>& transcript = {},
                 const std::optional<std::string>& message = {});
  platform::TapBlock makeTapBlock(std::shared_ptr<platform::AudioConverter> converter);

  platform::Platform& platform_;
  const int eventFd_;

  std::unique_ptr<platform::AudioEngine> audioEngine;
  // The engine a restart replaced, kept until the next restart or the end of the run: its last
  // release must not happen while its configuration-change notification may still be delivered.
  std::unique_ptr<platform::AudioEngine> replacedEngine;
  // The retry of a restart that has not started yet, and the tries left after it.
  std::shared_ptr<platform::Timer> restartTimer;
  int restartRetriesLeft = 0;
  // Whether the current engine has been told to stop.
  bool engineStopped = false;
  // Counts the engines made after the first: a report from an engine already replaced is stale.
  unsigned engineGeneration = 0;
  // The sample rate the request hears, fixed by the first input format when the request needs
  // one format throughout.
  double requestSampleRate = 0.0;
  std::shared_ptr<platform::SpeechRecognizer> recognizer;
  std::shared_ptr<platform::AudioBufferRecognitionRequest> request;
  std::shared_ptr<platform::RecognitionTask> task;
  std::shared_ptr<platform::Timer> timer;
  double startedAt;
  double lastVoiceAt;
  bool heardVoice = false;
  bool tapInstalled = false;
  bool audioEnded = false;
  bool finished = false;
};

}  // namespace tavrel::transcriber
