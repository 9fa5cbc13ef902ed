// The speech-recognition and microphone permissions, 1:1 over the two frameworks. The answers
// arrive on any thread and go straight to the core's handlers, which post them to the main queue.
#include "permissions.h"

#import <AVFoundation/AVFoundation.h>
#import <Speech/Speech.h>

NS_ASSUME_NONNULL_BEGIN

namespace tavrel::transcriber::apple {

void NativePermissions::requestSpeechRecognitionAuthorization(
    std::function<void(platform::SpeechAuthorizationStatus)> handler) {
  [SFSpeechRecognizer requestAuthorization:^(SFSpeechRecognizerAuthorizationStatus status) {
    handler(static_cast<platform::SpeechAuthorizationStatus>(status));
  }];
}

platform::CaptureAuthorizationStatus NativePermissions::microphoneAuthorizationStatus() {
  return static_cast<platform::CaptureAuthorizationStatus>(
      [AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio]);
}

void NativePermissions::requestMicrophoneAccess(std::function<void(bool granted)> handler) {
  [AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio
                           completionHandler:^(BOOL granted) {
                             handler(granted != NO);
                           }];
}

}  // namespace tavrel::transcriber::apple

NS_ASSUME_NONNULL_END
