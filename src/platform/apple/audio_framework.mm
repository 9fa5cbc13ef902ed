// The audio engine, its input node and tap, 1:1 over AVAudioEngine.
//
// The engine reports a tap it cannot install, and a preparation or start that no longer fits the
// hardware, by raising an Objective-C exception rather than by returning an error (a second tap on
// a bus, a format that differs from the hardware's after the input device changed). Those three
// calls are made here inside @try, and an exception becomes an ordinary failure carrying its
// reason; the core decides what it means for the run.
#include "audio_framework.h"

#import <AVFoundation/AVFoundation.h>
#import <Foundation/Foundation.h>

#include <atomic>
#include <memory>
#include <utility>

#include "native_objects.h"

NS_ASSUME_NONNULL_BEGIN

namespace tavrel::transcriber::apple {
namespace {

// Runs `call`; when it raises, stores the exception as the error and returns false.
template <typename Call>
bool callCatchingExceptions(std::shared_ptr<platform::Error>* _Nullable outError, Call call) {
  @try {
    call();
    return true;
  } @catch (NSException* exception) {
    if (outError != nullptr) *outError = std::make_shared<NativeExceptionError>(exception);
    return false;
  }
}

// The engine creates its input node on first use, so the node is asked for on every call rather
// than at construction: building the engine touches no audio hardware.
class NativeAudioInputNode final : public platform::AudioInputNode {
 public:
  explicit NativeAudioInputNode(AVAudioEngine* engine) : engine_(engine) {}

  std::shared_ptr<platform::AudioFormat> outputFormatForBus(std::uint32_t bus) override {
    return std::make_shared<NativeAudioFormat>([engine_.inputNode outputFormatForBus:bus]);
  }

  bool installTapOnBus(std::uint32_t bus, std::uint32_t bufferSize,
                       std::shared_ptr<platform::AudioFormat> format, platform::TapBlock block,
                       std::shared_ptr<platform::Error>* _Nullable outError) override {
    AVAudioFormat* nativeFormat = static_cast<const NativeAudioFormat&>(*format).native();
    AVAudioNodeTapBlock tap = ^(AVAudioPCMBuffer* buffer, AVAudioTime*) {
      @autoreleasepool {
        const NativePcmBuffer wrapped(buffer);
        block(wrapped);
      }
    };
    return callCatchingExceptions(outError, [&] {
      [engine_.inputNode installTapOnBus:bus bufferSize:bufferSize format:nativeFormat block:tap];
    });
  }

  void removeTapOnBus(std::uint32_t bus) override { [engine_.inputNode removeTapOnBus:bus]; }

 private:
  AVAudioEngine* engine_;
};

// A change of the input or output hardware's sample rate or channel count: the engine has
// stopped itself and delivers no more audio. Only the notification's name is kept: the
// notification holds the engine, whose lifetime stays with the adapter.
class NativeConfigurationChangeError final : public platform::Error {
 public:
  explicit NativeConfigurationChangeError(NSNotification* notification)
      : name_(notification.name) {}
  platform::ErrorReason reason() const override { return platform::ErrorReason::deviceChanged; }
  std::string localizedDescription() const override { return toStdString(name_); }

 private:
  NSNotificationName name_;
};

// What the configuration-change observer shares with the engine: the core's handler and whether
// it has run. The observer's block holds its own reference, so a notification being delivered
// while the engine goes away still finds it intact.
struct CaptureStoppedReport {
  explicit CaptureStoppedReport(platform::CaptureStoppedHandler h) : handler(std::move(h)) {}
  const platform::CaptureStoppedHandler handler;
  std::atomic<bool> reported{false};
};

class NativeAudioEngine final : public platform::AudioEngine {
 public:
  NativeAudioEngine() : engine_([[AVAudioEngine alloc] init]), inputNode_(engine_) {}
  ~NativeAudioEngine() override { stopObservingConfigurationChanges(); }
  NativeAudioEngine(const NativeAudioEngine&) = delete;
  NativeAudioEngine& operator=(const NativeAudioEngine&) = delete;

  platform::AudioInputNode& inputNode() override { return inputNode_; }

  bool prepare(std::shared_ptr<platform::Error>* _Nullable outError) override {
    return callCatchingExceptions(outError, [&] { [engine_ prepare]; });
  }

  bool startAndReturnError(std::shared_ptr<platform::Error>* _Nullable outError) override {
    NSError* _Nullable error = nil;
    BOOL started = NO;
    if (!callCatchingExceptions(outError,
                                [&] { started = [engine_ startAndReturnError:&error]; })) {
      return false;
    }
    if (started == NO && outError != nullptr) {
      *outError = error != nil ? std::make_shared<NativeError>(error) : nullptr;
    }
    return started != NO;
  }

  bool isRunning() override { return engine_.isRunning != NO; }
  void stop() override { [engine_ stop]; }
  // The engine posts its configuration-change notification on a queue of its own. The block
  // runs there, reports at most once and only hands the error to the core's handler, which posts
  // it to the main queue; it holds no reference to the engine, which must not be released from
  // inside the notification.
  void setCaptureStoppedHandler(platform::CaptureStoppedHandler handler) override {
    stopObservingConfigurationChanges();
    if (!handler) return;
    auto report = std::make_shared<CaptureStoppedReport>(std::move(handler));
    observer_ = [NSNotificationCenter.defaultCenter
        addObserverForName:AVAudioEngineConfigurationChangeNotification
                    object:engine_
                     queue:nil
                usingBlock:^(NSNotification* notification) {
                  if (report->reported.exchange(true)) return;
                  report->handler(std::make_shared<NativeConfigurationChangeError>(notification));
                }];
  }

 private:
  void stopObservingConfigurationChanges() {
    id<NSObject> observer = observer_;
    if (observer == nil) return;
    observer_ = nil;
    [NSNotificationCenter.defaultCenter removeObserver:observer];
  }

  AVAudioEngine* engine_;
  NativeAudioInputNode inputNode_;
  id<NSObject> _Nullable observer_ = nil;
};

}  // namespace

std::unique_ptr<platform::AudioEngine> NativeAudioFramework::makeAudioEngine() {
  return std::make_unique<NativeAudioEngine>();
}

}  // namespace tavrel::transcriber::apple

NS_ASSUME_NONNULL_END
