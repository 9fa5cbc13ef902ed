// The audio engine, its input node and tap, 1:1 over AVAudioEngine, and the converter that
// brings captured audio into the one format the recogniser takes.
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
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  std::shared_ptr<platform::AudioFormat> inputFormatForBus(std::uint32_t bus) override {
    return std::make_shared<NativeAudioFormat>([engine_.inputNode inputFormatForBus:bus]);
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
  // The observer goes before the engine stops, so that no change from here on reaches the core:
  // the notification is posted whether the engine runs or not.
  void stop() override {
    stopObservingConfigurationChanges();
    [engine_ stop];
  }
  // The engine posts its configuration-change notification on a queue of its own. The block
  // runs there, reports at most once and only hands the error to the core's handler, which posts
  // it to the main queue; it holds no reference to the engine, which must not be released from
  // inside the notification.
  void setCaptureStoppedHandler(platform::CaptureStoppedHandler handler) override {
    stopObservingConfigurationChanges();
    if (!handler) return;
    auto report = std::make_shared<CaptureStoppedReport>(std::move(handler));
    report_ = report;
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
  // A notification already being delivered when the observer goes finds its report marked as
  // made and does nothing.
  void stopObservingConfigurationChanges() {
    if (report_) report_->reported.store(true);
    report_.reset();
    id<NSObject> observer = observer_;
    if (observer == nil) return;
    observer_ = nil;
    [NSNotificationCenter.defaultCenter removeObserver:observer];
  }

  AVAudioEngine* engine_;
  NativeAudioInputNode inputNode_;
  id<NSObject> _Nullable observer_ = nil;
  std::shared_ptr<CaptureStoppedReport> report_;
};

// Brings each captured buffer to one channel at the recogniser's rate (the converter's channel
// map takes the first input channel, which the voice check reads too), on the audio thread.
//
// The tap's block runs on a thread of the engine's, not as a real-time render callback, and the
// request keeps a reference to what it is handed for as long as it reads it, which nothing says
// how long is. So every captured buffer is converted into an output buffer of its own, made
// here and sized for that buffer, however long the tap made it: the one allocation, and no
// buffer the request may still read is ever written again.
class NativeAudioConverter final : public platform::AudioConverter {
 public:
  NativeAudioConverter(AVAudioConverter* converter, AVAudioFormat* output, double inputRate)
      : converter_(converter), output_(output), ratio_(output.sampleRate / inputRate) {}

  const platform::PcmBuffer* _Nullable convert(const platform::PcmBuffer& input) override {
    AVAudioPCMBuffer* source = static_cast<const NativePcmBuffer&>(input).native();
    AVAudioPCMBuffer* target =
        [[AVAudioPCMBuffer alloc] initWithPCMFormat:output_
                                      frameCapacity:framesFor(source.frameLength)];
    if (target == nil) return nullptr;

    // The input block hands the captured buffer over once, then says there is no more for now,
    // so that a rate converter keeps its state for the next buffer.
    __block BOOL handed = NO;
    NSError* _Nullable error = nil;
    const AVAudioConverterOutputStatus status =
        [converter_ convertToBuffer:target
                              error:&error
                 withInputFromBlock:^AVAudioBuffer* _Nullable(
                     AVAudioPacketCount, AVAudioConverterInputStatus* outStatus) {
                   if (handed) {
                     *outStatus = AVAudioConverterInputStatus_NoDataNow;
                     return nil;
                   }
                   handed = YES;
                   *outStatus = AVAudioConverterInputStatus_HaveData;
                   return source;
                 }];
    if (status == AVAudioConverterOutputStatus_Error || target.frameLength == 0) return nullptr;
    converted_.emplace(target);
    return &*converted_;
  }

 private:
  // A rate converter may hand over a few frames more than the ratio gives.
  AVAudioFrameCount framesFor(AVAudioFrameCount inputFrames) const {
    return static_cast<AVAudioFrameCount>(std::ceil(inputFrames * ratio_)) + 64;
  }

  AVAudioConverter* converter_;
  AVAudioFormat* output_;
  double ratio_;
  // The last output, valid until the next call.
  std::optional<NativePcmBuffer> converted_;
};

}  // namespace

std::unique_ptr<platform::AudioEngine> NativeAudioFramework::makeAudioEngine() {
  return std::make_unique<NativeAudioEngine>();
}

// The output keeps the input's sample type, deinterleaved, as the input node delivers it.
std::unique_ptr<platform::AudioConverter> NativeAudioFramework::makeConverter(
    const platform::AudioFormat& input, double sampleRate, std::uint32_t channelCount,
    std::shared_ptr<platform::Error>* _Nullable outError) {
  AVAudioFormat* from = static_cast<const NativeAudioFormat&>(input).native();
  AVAudioFormat* to = [[AVAudioFormat alloc] initWithCommonFormat:from.commonFormat
                                                       sampleRate:sampleRate
                                                         channels:channelCount
                                                      interleaved:NO];
  AVAudioConverter* converter =
      to != nil ? [[AVAudioConverter alloc] initFromFormat:from toFormat:to] : nil;
  if (to == nil || converter == nil) {
    if (outError != nullptr) {
      *outError = std::make_shared<platform::DescribedError>(
          "no conversion from " + std::to_string(from.channelCount) + " channels at " +
              std::to_string(std::lround(from.sampleRate)) + " Hz to " +
              std::to_string(channelCount) + " at " + std::to_string(std::lround(sampleRate)) +
              " Hz",
          platform::ErrorReason::deviceUnavailable);
    }
    return nullptr;
  }
  // Without a channel map the converter maps channels by the formats' layouts, and mixes
  // nothing down: the map makes the one output channel the input's first, whatever the layout.
  // Live input is converted as it comes, with no priming frames taken from it.
  if (channelCount == 1) converter.channelMap = @[ @0 ];
  converter.primeMethod = AVAudioConverterPrimeMethod_None;
  return std::make_unique<NativeAudioConverter>(converter, to, from.sampleRate);
}

}  // namespace tavrel::transcriber::apple

NS_ASSUME_NONNULL_END
