// Speech recognition on the machine itself: the recogniser, its buffer request and its task, over
// a decoder that runs on a worker thread of the task's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform.h"

namespace tavrel::transcriber::linux_backend {

// What the worker needs of a decoder: 16 kHz mono 16-bit audio in, the best hypothesis out.
class UtteranceDecoder {
 public:
  virtual ~UtteranceDecoder() = default;
  virtual bool startUtterance() = 0;
  virtual bool processRaw(const std::int16_t* samples, std::size_t count) = 0;
  virtual std::string hypothesis() = 0;
  virtual bool endUtterance() = 0;
  // Whether the decoder has failed since it was loaded (memory ran out in it, say): a hypothesis
  // read after that is no transcript.
  virtual bool failed() const { return false; }
  // Whether it failed because a model file it checks only when first needed turned out damaged:
  // recognition is then unavailable, as when the load finds the models damaged.
  virtual bool modelsDamaged() const { return false; }
};

// Loads a decoder, which may take a while; runs on a thread of its own. Returns nullptr and a
// readable description in *error on failure; a failure that leaves no description reads as the
// recogniser being unavailable. Memory that runs out is thrown (std::bad_alloc), and reads as the
// recogniser's want of memory.
using DecoderLoader = std::function<std::unique_ptr<UtteranceDecoder>(std::string* error)>;

// Starts a thread that runs `body`; throws what std::thread's constructor throws when the system
// has no thread or memory to give (std::system_error, std::bad_alloc). Tests put in one that fails.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
std::thread startSystemThread(std::function<void()> body);

// Audio on its way from the tap to the worker; defined with the threads that share it.
struct RequestChannel;

class BufferRecognitionRequest final : public platform::AudioBufferRecognitionRequest {
 public:
  BufferRecognitionRequest();

  void setShouldReportPartialResults(bool value) override { reportPartialResults_ = value; }
  // Recognition never leaves the machine, so there is nothing to require.
  void setRequiresOnDeviceRecognition(bool) override {}
  // Audio thread. Copies the first channel into the ring: no lock, no allocation, no wait.
  void appendAudioPCMBuffer(const platform::PcmBuffer& buffer) override;
  void endAudio() override;

  bool reportsPartialResults() const { return reportPartialResults_; }
  const std::shared_ptr<RequestChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<RequestChannel> channel_;
  bool reportPartialResults_ = false;
};

// How long after the end of the audio the final result may take at most. The session waits 4 s
// for it; what is left over covers the hand-off to the main thread on a loaded machine.
inline constexpr std::chrono::milliseconds kFinalResultBudget{3000};

// Runs one recognition on its worker thread: starts loading the decoder at once, keeps all audio
// that arrives meanwhile, reports a partial result whenever the best hypothesis changes and the
// final one once the audio has ended and been decoded. When the decoding of what is left cannot
// finish within `finalBudget` of the end of the audio (a busy machine, a long last pass), the best
// hypothesis so far becomes the final result at that time, and the late one is dropped.
// Cancel stops the worker at once; dropping the task cancels it and waits until no handler call is
// under way, which never waits for decoding. The worker thread then releases its decoder on its
// own. The handler must not call back into the task; it is called before the constructor returns
// when the worker thread cannot be started, with that error.
class WorkerRecognitionTask final : public platform::RecognitionTask {
 public:
  WorkerRecognitionTask(std::shared_ptr<RequestChannel> channel, bool reportPartialResults,
                        const DecoderLoader& loader, platform::RecognitionResultHandler handler,
                        std::chrono::milliseconds finalBudget = kFinalResultBudget,
                        const ThreadStarter& startThread = startSystemThread);
  ~WorkerRecognitionTask() override;
  WorkerRecognitionTask(const WorkerRecognitionTask&) = delete;
  WorkerRecognitionTask& operator=(const WorkerRecognitionTask&) = delete;

  void cancel() override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class OfflineSpeechRecognizer final : public platform::SpeechRecognizer {
 public:
  explicit OfflineSpeechRecognizer(DecoderLoader loader,
                                   std::chrono::milliseconds finalBudget = kFinalResultBudget,
                                   ThreadStarter startThread = startSystemThread)
      : loader_(std::move(loader)),
        finalBudget_(finalBudget),
        startThread_(std::move(startThread)) {}

  bool isAvailable() override { return true; }
  bool supportsOnDeviceRecognition() override { return true; }
  // `request` must be one of this backend's BufferRecognitionRequest: another kind is a
  // programming error, and the cast to it throws std::bad_cast.
  std::shared_ptr<platform::RecognitionTask> recognitionTaskWithRequest(
      std::shared_ptr<platform::AudioBufferRecognitionRequest> request,
      platform::RecognitionResultHandler resultHandler) override;

 private:
  DecoderLoader loader_;
  std::chrono::milliseconds finalBudget_;
  ThreadStarter startThread_;
};

// Recognisers exist for English only, and only while every model file can be read; the check reads
// no model, the load happens on the task's worker.
class OfflineSpeechFramework final : public platform::SpeechFramework {
 public:
  OfflineSpeechFramework(std::function<bool()> modelsReadable, DecoderLoader loader)
      : modelsReadable_(std::move(modelsReadable)), loader_(std::move(loader)) {}

  std::shared_ptr<platform::SpeechRecognizer> makeRecognizer(
      const std::string& localeIdentifier) override;
  std::shared_ptr<platform::AudioBufferRecognitionRequest> makeAudioBufferRecognitionRequest()
      override;
  platform::ErrorReason recognitionUnavailableReason() const override;

 private:
  std::function<bool()> modelsReadable_;
  DecoderLoader loader_;
};

}  // namespace tavrel::transcriber::linux_backend
