// The recogniser, its buffer request, task and results, 1:1 over the Speech framework.
#include "speech_framework.h"

#import <Foundation/Foundation.h>
#import <Speech/Speech.h>

#include <memory>
#include <utility>

#include "native_objects.h"

NS_ASSUME_NONNULL_BEGIN

namespace tavrel::transcriber::apple {
namespace {

// Read on the main thread when the core writes the Event; the result object does not change
// after it has been delivered.
class NativeRecognitionResult final : public platform::RecognitionResult {
 public:
  explicit NativeRecognitionResult(SFSpeechRecognitionResult* result) : result_(result) {}
  std::string bestTranscriptionFormattedString() const override {
    return toStdString(result_.bestTranscription.formattedString);
  }
  bool isFinal() const override { return result_.isFinal != NO; }

 private:
  SFSpeechRecognitionResult* result_;
};

class NativeRecognitionTask final : public platform::RecognitionTask {
 public:
  explicit NativeRecognitionTask(SFSpeechRecognitionTask* task) : task_(task) {}
  void cancel() override { [task_ cancel]; }

 private:
  SFSpeechRecognitionTask* task_;
};

class NativeSpeechRecognizer final : public platform::SpeechRecognizer {
 public:
  explicit NativeSpeechRecognizer(SFSpeechRecognizer* recognizer) : recognizer_(recognizer) {}

  bool isAvailable() override { return recognizer_.isAvailable != NO; }
  bool supportsOnDeviceRecognition() override {
    return recognizer_.supportsOnDeviceRecognition != NO;
  }

  // The result handler runs on the recogniser's `queue`, left at its default, the main operation
  // queue: on the main thread, between the main loop's other work. It only wraps what it was given
  // and passes it to the core's handler, which posts it to the main queue like any other answer,
  // so a result is handled after the work already queued there; set to another queue, the same
  // hand-off would still bring it to the main thread.
  std::shared_ptr<platform::RecognitionTask> recognitionTaskWithRequest(
      std::shared_ptr<platform::AudioBufferRecognitionRequest> request,
      platform::RecognitionResultHandler resultHandler) override {
    SFSpeechAudioBufferRecognitionRequest* nativeRequest =
        static_cast<const NativeRecognitionRequest&>(*request).native();
    SFSpeechRecognitionTask* task = [recognizer_
        recognitionTaskWithRequest:nativeRequest
                     resultHandler:^(SFSpeechRecognitionResult* _Nullable result,
                                     NSError* _Nullable error) {
                       resultHandler(result != nil
                                         ? std::make_shared<NativeRecognitionResult>(result)
                                         : nullptr,
                                     error != nil ? std::make_shared<NativeError>(error) : nullptr);
                     }];
    return std::make_shared<NativeRecognitionTask>(task);
  }

 private:
  SFSpeechRecognizer* recognizer_;
};

}  // namespace

std::shared_ptr<platform::SpeechRecognizer> NativeSpeechFramework::makeRecognizer(
    const std::string& localeIdentifier) {
  NSString* identifier = toNSString(localeIdentifier);
  if (identifier == nil) return nullptr;
  NSLocale* locale = [[NSLocale alloc] initWithLocaleIdentifier:identifier];
  SFSpeechRecognizer* recognizer = [[SFSpeechRecognizer alloc] initWithLocale:locale];
  if (recognizer == nil) return nullptr;
  return std::make_shared<NativeSpeechRecognizer>(recognizer);
}

std::shared_ptr<platform::AudioBufferRecognitionRequest>
NativeSpeechFramework::makeAudioBufferRecognitionRequest() {
  return std::make_shared<NativeRecognitionRequest>();
}

platform::ErrorReason NativeSpeechFramework::recognitionUnavailableReason() const {
  return platform::ErrorReason::systemRecognizerUnavailable;
}

}  // namespace tavrel::transcriber::apple

NS_ASSUME_NONNULL_END
