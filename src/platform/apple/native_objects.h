// Wrappers that carry framework objects through the platform interfaces, and the two string
// conversions the adapters share. Objective-C++ only.
//
// On this backend every PcmBuffer, AudioFormat and recognition request the core holds was made
// by these adapters, so the adapter that receives one back unwraps it with a static downcast.
#pragma once

#import <AVFoundation/AVFoundation.h>
#import <Foundation/Foundation.h>
#import <Speech/Speech.h>

#include <cstdint>
#include <string>

#include "platform.h"

NS_ASSUME_NONNULL_BEGIN

namespace tavrel::transcriber::apple {

// UTF8String gives NULL when the text cannot be converted; that reads as an empty string.
inline std::string toStdString(NSString* _Nullable text) {
  const char* _Nullable utf8 = text.UTF8String;
  return utf8 != nullptr ? std::string(utf8) : std::string();
}

// nil when the bytes are not UTF-8.
inline NSString* _Nullable toNSString(const std::string& text) {
  return [[NSString alloc] initWithUTF8String:text.c_str()];
}

// Built on the audio thread's stack around the buffer the tap block was given: no allocation.
class NativePcmBuffer final : public platform::PcmBuffer {
 public:
  explicit NativePcmBuffer(AVAudioPCMBuffer* buffer) : buffer_(buffer) {}
  const float* _Nonnull const* _Nullable floatChannelData() const override {
    return buffer_.floatChannelData;
  }
  std::uint32_t frameLength() const override { return buffer_.frameLength; }
  AVAudioPCMBuffer* native() const { return buffer_; }

 private:
  AVAudioPCMBuffer* buffer_;
};

class NativeAudioFormat final : public platform::AudioFormat {
 public:
  explicit NativeAudioFormat(AVAudioFormat* format) : format_(format) {}
  double sampleRate() const override { return format_.sampleRate; }
  std::uint32_t channelCount() const override { return format_.channelCount; }
  AVAudioFormat* native() const { return format_; }

 private:
  AVAudioFormat* format_;
};

class NativeError final : public platform::Error {
 public:
  explicit NativeError(NSError* error) : error_(error) {}
  std::string localizedDescription() const override {
    return toStdString(error_.localizedDescription);
  }

 private:
  NSError* error_;
};

// An Objective-C exception a framework raised, as an error: its reason, or its name when it gives
// none.
class NativeExceptionError final : public platform::Error {
 public:
  explicit NativeExceptionError(NSException* exception) : exception_(exception) {}
  std::string localizedDescription() const override {
    NSString* _Nullable reason = exception_.reason;
    return toStdString(reason != nil ? reason : exception_.name);
  }

 private:
  NSException* exception_;
};

class NativeRecognitionRequest final : public platform::AudioBufferRecognitionRequest {
 public:
  NativeRecognitionRequest() : request_([[SFSpeechAudioBufferRecognitionRequest alloc] init]) {}
  void setShouldReportPartialResults(bool value) override {
    request_.shouldReportPartialResults = value ? YES : NO;
  }
  void setRequiresOnDeviceRecognition(bool value) override {
    request_.requiresOnDeviceRecognition = value ? YES : NO;
  }
  void appendAudioPCMBuffer(const platform::PcmBuffer& buffer) override {
    [request_ appendAudioPCMBuffer:static_cast<const NativePcmBuffer&>(buffer).native()];
  }
  void endAudio() override { [request_ endAudio]; }
  // The system recogniser returns nothing, silently, for audio of several channels, and cannot
  // follow a change of rate within one request.
  bool requiresOneChannelAtOneRate() const override { return true; }
  SFSpeechAudioBufferRecognitionRequest* native() const { return request_; }

 private:
  SFSpeechAudioBufferRecognitionRequest* request_;
};

}  // namespace tavrel::transcriber::apple

NS_ASSUME_NONNULL_END
