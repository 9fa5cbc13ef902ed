// Declarations for the Linux-side compile check of the macOS backend, written by this project
// from the documented facts it relies on. Only what the adapters use is declared.
#pragma once

#include <stdint.h>

#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

typedef NSUInteger AVAudioNodeBus;
typedef uint32_t AVAudioFrameCount;
typedef uint32_t AVAudioChannelCount;
typedef uint32_t AVAudioPacketCount;

typedef NS_ENUM(NSUInteger, AVAudioCommonFormat) {
  AVAudioOtherFormat = 0,
  AVAudioPCMFormatFloat32 = 1,
  AVAudioPCMFormatFloat64 = 2,
  AVAudioPCMFormatInt16 = 3,
  AVAudioPCMFormatInt32 = 4
} API_AVAILABLE(macos(10.10));

API_AVAILABLE(macos(10.10))
@interface AVAudioTime : NSObject
@end

API_AVAILABLE(macos(10.10))
@interface AVAudioFormat : NSObject
// nil when the combination is not a format the framework can describe.
- (nullable instancetype)initWithCommonFormat:(AVAudioCommonFormat)format
                                   sampleRate:(double)sampleRate
                                     channels:(AVAudioChannelCount)channels
                                  interleaved:(BOOL)interleaved;
@property(nonatomic, readonly) double sampleRate;
@property(nonatomic, readonly) AVAudioChannelCount channelCount;
@property(nonatomic, readonly) AVAudioCommonFormat commonFormat;
@end

API_AVAILABLE(macos(10.10))
@interface AVAudioBuffer : NSObject
@property(nonatomic, readonly) AVAudioFormat* format;
@end

API_AVAILABLE(macos(10.10))
@interface AVAudioPCMBuffer : AVAudioBuffer
// nil when the format is not PCM or the capacity cannot be allocated.
- (nullable instancetype)initWithPCMFormat:(AVAudioFormat*)format
                             frameCapacity:(AVAudioFrameCount)frameCapacity;
@property(nonatomic, readonly) AVAudioFrameCount frameCapacity;
// nil when the samples are not floating point.
@property(nonatomic, readonly) float* _Nonnull const* _Nullable floatChannelData;
@property(nonatomic) AVAudioFrameCount frameLength;
@end

typedef NS_ENUM(NSInteger, AVAudioConverterInputStatus) {
  AVAudioConverterInputStatus_HaveData = 0,
  AVAudioConverterInputStatus_NoDataNow = 1,
  AVAudioConverterInputStatus_EndOfStream = 2
} API_AVAILABLE(macos(10.11));

typedef NS_ENUM(NSInteger, AVAudioConverterOutputStatus) {
  AVAudioConverterOutputStatus_HaveData = 0,
  AVAudioConverterOutputStatus_InputRanDry = 1,
  AVAudioConverterOutputStatus_EndOfStream = 2,
  AVAudioConverterOutputStatus_Error = 3
} API_AVAILABLE(macos(10.11));

// Called from inside convertToBuffer:error:withInputFromBlock:, on the caller's thread, for more
// input; nil with NoDataNow when there is none for now.
typedef AVAudioBuffer* _Nullable (^AVAudioConverterInputBlock)(
    AVAudioPacketCount inNumberOfPackets, AVAudioConverterInputStatus* outStatus);

// How a rate converter fills the start of its output: from frames it reads ahead (Pre), from
// frames it takes as silence (Normal), or not at all (None), which suits live input.
typedef NS_ENUM(NSInteger, AVAudioConverterPrimeMethod) {
  AVAudioConverterPrimeMethod_Pre = 0,
  AVAudioConverterPrimeMethod_Normal = 1,
  AVAudioConverterPrimeMethod_None = 2
} API_AVAILABLE(macos(10.11));

// Converts between PCM formats: sample type, rate and channels. Without a channel map, the
// channels are matched by the formats' layouts, and no input is mixed down.
API_AVAILABLE(macos(10.11))
@interface AVAudioConverter : NSObject
// One entry per output channel: the number of the input channel it takes (from 0), or -1 for
// silence. Set, it decides over the layouts.
@property(nonatomic, retain) NSArray<NSNumber*>* channelMap;
@property(nonatomic) AVAudioConverterPrimeMethod primeMethod;
// nil when there is no conversion between the two formats.
- (nullable instancetype)initFromFormat:(AVAudioFormat*)fromFormat
                               toFormat:(AVAudioFormat*)toFormat;
- (AVAudioConverterOutputStatus)convertToBuffer:(AVAudioBuffer*)outputBuffer
                                          error:(NSError**)outError
                             withInputFromBlock:(AVAudioConverterInputBlock)inputBlock;
@end

// Runs off the main thread, once per captured buffer.
typedef void (^AVAudioNodeTapBlock)(AVAudioPCMBuffer* buffer, AVAudioTime* when);

API_AVAILABLE(macos(10.10))
@interface AVAudioNode : NSObject
// The format on the node's input side: for the input node, the hardware's, as it is now.
- (AVAudioFormat*)inputFormatForBus:(AVAudioNodeBus)bus;
// Raises when the bus has a tap already, or when the format differs from the hardware's.
- (void)installTapOnBus:(AVAudioNodeBus)bus
             bufferSize:(AVAudioFrameCount)bufferSize
                 format:(AVAudioFormat* _Nullable)format
                  block:(AVAudioNodeTapBlock)tapBlock;
- (void)removeTapOnBus:(AVAudioNodeBus)bus;
@end

API_AVAILABLE(macos(10.10))
@interface AVAudioIONode : AVAudioNode
@end

// Made by the engine only.
API_AVAILABLE(macos(10.10))
@interface AVAudioInputNode : AVAudioIONode
- (instancetype)init NS_UNAVAILABLE;
+ (instancetype)new NS_UNAVAILABLE;
@end

// Posted, on a queue of the engine's own, when the engine has stopped itself because the input
// or output hardware changed its channel count or sample rate.
extern NSNotificationName const AVAudioEngineConfigurationChangeNotification
    API_AVAILABLE(macos(10.10));

API_AVAILABLE(macos(10.10))
@interface AVAudioEngine : NSObject
- (instancetype)init;
@property(readonly) AVAudioInputNode* inputNode;
- (void)prepare;
- (BOOL)startAndReturnError:(NSError**)outError;
@property(readonly, getter=isRunning) BOOL running;
- (void)stop;
@end

NS_ASSUME_NONNULL_END
