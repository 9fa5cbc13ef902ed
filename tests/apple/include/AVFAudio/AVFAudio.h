// Declarations for the Linux-side compile check of the macOS backend, written by this project
// from the documented facts it relies on. Only what the adapters use is declared.
#pragma once

#include <stdint.h>

#import <Foundation/Foundation.h>

typedef NSUInteger AVAudioNodeBus;
typedef uint32_t AVAudioFrameCount;
typedef uint32_t AVAudioChannelCount;

@interface AVAudioTime : NSObject
@end

@interface AVAudioFormat : NSObject
@property(readonly) double sampleRate;
@property(readonly) AVAudioChannelCount channelCount;
@end

@interface AVAudioBuffer : NSObject
@end

@interface AVAudioPCMBuffer : AVAudioBuffer
// nil when the samples are not floating point.
@property(readonly) float* const* floatChannelData;
@property AVAudioFrameCount frameLength;
@end

// Runs off the main thread, once per captured buffer.
typedef void (^AVAudioNodeTapBlock)(AVAudioPCMBuffer* buffer, AVAudioTime* when);

@interface AVAudioNode : NSObject
- (AVAudioFormat*)outputFormatForBus:(AVAudioNodeBus)bus;
- (void)installTapOnBus:(AVAudioNodeBus)bus
             bufferSize:(AVAudioFrameCount)bufferSize
                 format:(AVAudioFormat* _Nullable)format
                  block:(AVAudioNodeTapBlock)tapBlock;
- (void)removeTapOnBus:(AVAudioNodeBus)bus;
@end

@interface AVAudioIONode : AVAudioNode
@end

@interface AVAudioInputNode : AVAudioIONode
@end

@interface AVAudioEngine : NSObject
- (instancetype)init;
@property(readonly) AVAudioInputNode* inputNode;
- (void)prepare;
- (BOOL)startAndReturnError:(NSError**)outError;
@property(readonly, getter=isRunning) BOOL running;
- (void)stop;
@end
