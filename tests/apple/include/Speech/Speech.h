// Declarations for the Linux-side compile check of the macOS backend, written by this project
// from the documented facts it relies on. Only what the adapters use is declared.
#pragma once

#import <AVFAudio/AVFAudio.h>
#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

typedef NS_ENUM(NSInteger, SFSpeechRecognizerAuthorizationStatus) {
  SFSpeechRecognizerAuthorizationStatusNotDetermined = 0,
  SFSpeechRecognizerAuthorizationStatusDenied = 1,
  SFSpeechRecognizerAuthorizationStatusRestricted = 2,
  SFSpeechRecognizerAuthorizationStatusAuthorized = 3,
} API_AVAILABLE(macos(10.15));

API_AVAILABLE(macos(10.15))
@interface SFTranscription : NSObject
@property(nonatomic, readonly, copy) NSString* formattedString;
@end

API_AVAILABLE(macos(10.15))
@interface SFSpeechRecognitionResult : NSObject
@property(nonatomic, readonly, copy) SFTranscription* bestTranscription;
@property(nonatomic, readonly, getter=isFinal) BOOL final;
@end

API_AVAILABLE(macos(10.15))
@interface SFSpeechRecognitionRequest : NSObject
@property(nonatomic) BOOL shouldReportPartialResults;
@property(nonatomic) BOOL requiresOnDeviceRecognition API_AVAILABLE(macos(10.15));
@end

API_AVAILABLE(macos(10.15))
@interface SFSpeechAudioBufferRecognitionRequest : SFSpeechRecognitionRequest
- (void)appendAudioPCMBuffer:(AVAudioPCMBuffer*)audioPCMBuffer;
- (void)endAudio;
@end

API_AVAILABLE(macos(10.15))
@interface SFSpeechRecognitionTask : NSObject
- (void)cancel;
@end

API_AVAILABLE(macos(10.15))
@interface SFSpeechRecognizer : NSObject
// The handler may run on any thread; it does not use `queue`.
+ (void)requestAuthorization:(void (^)(SFSpeechRecognizerAuthorizationStatus status))handler;
// nil when the locale is not supported.
- (nullable instancetype)initWithLocale:(NSLocale*)locale;
@property(nonatomic, readonly, getter=isAvailable) BOOL available;
// Marked for iOS only; on macOS it comes with the class.
@property(nonatomic) BOOL supportsOnDeviceRecognition API_AVAILABLE(ios(13));
// Where a task's result handler runs: the main operation queue unless set otherwise.
@property(nonatomic, strong) NSOperationQueue* queue;
- (SFSpeechRecognitionTask*)recognitionTaskWithRequest:(SFSpeechRecognitionRequest*)request
                                         resultHandler:
                                             (void (^)(SFSpeechRecognitionResult* _Nullable result,
                                                       NSError* _Nullable error))resultHandler;
@end

NS_ASSUME_NONNULL_END
