// The audio engine, its input node and tap, 1:1 over AVAudioEngine.
#include "audio_framework.h"

#import <AVFoundation/AVFoundation.h>

#include <memory>
#include <utility>

#include "native_objects.h"

namespace transcriber::apple {
namespace {

// The engine creates its input node on first use, so the node is asked for on every call rather
// than at construction: building the engine touches no audio hardware.
class NativeAudioInputNode final : public platform::AudioInputNode {
 public:
  explicit NativeAudioInputNode(AVAudioEngine* engine) : engine_(engine) {}

  std::shared_ptr<platform::AudioFormat> outputFormatForBus(std::uint32_t bus) override {
    return std::make_shared<NativeAudioFormat>([engine_.inputNode outputFormatForBus:bus]);
  }

  void installTapOnBus(std::uint32_t bus, std::uint32_t bufferSize,
                       std::shared_ptr<platform::AudioFormat> format,
                       platform::TapBlock block) override {
    AVAudioFormat* nativeFormat = static_cast<const NativeAudioFormat&>(*format).native();
    [engine_.inputNode installTapOnBus:bus
                            bufferSize:bufferSize
                                format:nativeFormat
                                 block:^(AVAudioPCMBuffer* buffer, AVAudioTime*) {
                                   @autoreleasepool {
                                     const NativePcmBuffer wrapped(buffer);
                                     block(wrapped);
                                   }
                                 }];
  }

  void removeTapOnBus(std::uint32_t bus) override { [engine_.inputNode removeTapOnBus:bus]; }

 private:
  AVAudioEngine* engine_;
};

class NativeAudioEngine final : public platform::AudioEngine {
 public:
  NativeAudioEngine() : engine_([[AVAudioEngine alloc] init]), inputNode_(engine_) {}

  platform::AudioInputNode& inputNode() override { return inputNode_; }
  void prepare() override { [engine_ prepare]; }

  bool startAndReturnError(std::shared_ptr<platform::Error>* outError) override {
    NSError* error = nil;
    const BOOL started = [engine_ startAndReturnError:&error];
    if (started == NO && outError != nullptr) {
      *outError = error != nil ? std::make_shared<NativeError>(error) : nullptr;
    }
    return started != NO;
  }

  bool isRunning() override { return engine_.isRunning != NO; }
  void stop() override { [engine_ stop]; }
  // Kept for the engine's own notices of capture that stops by itself; none is observed yet.
  void setCaptureStoppedHandler(platform::CaptureStoppedHandler handler) override {
    captureStopped_ = std::move(handler);
  }

 private:
  AVAudioEngine* engine_;
  NativeAudioInputNode inputNode_;
  platform::CaptureStoppedHandler captureStopped_;
};

}  // namespace

std::unique_ptr<platform::AudioEngine> NativeAudioFramework::makeAudioEngine() {
  return std::make_unique<NativeAudioEngine>();
}

}  // namespace transcriber::apple
