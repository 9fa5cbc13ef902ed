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

#include <memory>
#include <utility>

#include "native_objects.h"

NS_ASSUME_NONNULL_BEGIN

namespace transcriber::apple {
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

class NativeAudioEngine final : public platform::AudioEngine {
 public:
  NativeAudioEngine() : engine_([[AVAudioEngine alloc] init]), inputNode_(engine_) {}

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

 private:
  AVAudioEngine* engine_;
  NativeAudioInputNode inputNode_;
};

}  // namespace

std::unique_ptr<platform::AudioEngine> NativeAudioFramework::makeAudioEngine() {
  return std::make_unique<NativeAudioEngine>();
}

}  // namespace transcriber::apple

NS_ASSUME_NONNULL_END
