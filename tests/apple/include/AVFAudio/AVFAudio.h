// Declarations for the Linux-side compile check of the macOS backend, written by this project
// from the documented facts it relies on. Only what the adapters use is declared.
#pragma once

#include <stdint.h>

#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

typedef NSUInteger AVAudioNodeBus;
typedef uint32_t AVAudioFrameCount;
typedef uint32_t AVAudioChannelCount;

API_AVAILABLE(macos(10.10))
@interface AVAudioTime : NSObject
@end

API_AVAILABLE(macos(10.10))
@interface AVAudioFormat : NSObject
@property(nonatomic, readonly) double sampleRate;
@property(nonatomic, readonly) AVAudioChannelCount channelCount;
@end

API_AVAILABLE(macos(10.10))
@interface AVAudioBuffer : NSObject
@end

API_AVAILABLE(macos(10.10))
@interface AVAudioPCMBuffer : AVAudioBuffer
// nil when the samples are not floating point.
@property(nonatomic, readonly) float* _Nonnull const* _Nullable floatChannelData;
@property(nonatomic) AVAudioFrameCount frameLength;
@end

// Runs off the main thread, once per captured buffer.
typedef void (^AVAudioNodeTapBlock)(AVAudioPCMBuffer* buffer, AVAudioTime* when);

API_AVAILABLE(macos(10.10))
@interface AVAudioNode : NSObject
- (AVAudioFormat*)outputFormatForBus:(AVAudioNodeBus)bus;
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
