// Microphone capture through libpulse: the audio engine and its input node, over the default source
// of the sound server (PulseAudio, or PipeWire through its PulseAudio service).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

#include "platform.h"

namespace transcriber::linux_backend {

// A buffer as the tap receives it: float samples, one array per channel, at the capture rate.
// A buffer that reports a failure holds no samples: it is the last thing the tap receives when the
// server or the source has gone away, and it carries the description of what happened, so that
// the recogniser that the tap feeds can end the run with it.
class CapturedBuffer final : public platform::PcmBuffer {
 public:
  CapturedBuffer(const float* const* channels, std::uint32_t frames, double sampleRate,
                 std::uint32_t channelCount)
      : channels_(channels),
        frames_(frames),
        sampleRate_(sampleRate),
        channelCount_(channelCount) {}
  static CapturedBuffer failure(const std::string& description, double sampleRate) {
    CapturedBuffer buffer(nullptr, 0, sampleRate, 0);
    buffer.failure_ = &description;
    return buffer;
  }

  const float* const* floatChannelData() const override { return channels_; }
  std::uint32_t frameLength() const override { return frames_; }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channelCount_; }
  // The description of a capture failure; null for a buffer of audio.
  const std::string* failureDescription() const { return failure_; }

 private:
  const float* const* channels_;
  std::uint32_t frames_;
  double sampleRate_;
  std::uint32_t channelCount_;
  const std::string* failure_ = nullptr;
};

class PulseAudioFormat final : public platform::AudioFormat {
 public:
  PulseAudioFormat(double sampleRate, std::uint32_t channelCount)
      : sampleRate_(sampleRate), channelCount_(channelCount) {}
  double sampleRate() const override { return sampleRate_; }
  std::uint32_t channelCount() const override { return channelCount_; }

 private:
  double sampleRate_;
  std::uint32_t channelCount_;
};

// One capture engine: it connects to the server on first use of its input node and records from
// the default source while it runs. libpulse's threaded main loop is the audio thread: the tap runs
// there, with the loop's lock held; the main thread takes the same lock for every call, so the
// engine's state is only ever touched under it.
//
// Reading the input format connects (never starting a server) and asks for the default source. A
// reachable server without a microphone, or whose default source is only the monitor of an output,
// gives 0 Hz and no channels. When no server can be reached, the format is a nominal 16 kHz mono
// and starting fails with the server's description of why it could not be reached.
class PulseAudioEngine final : public platform::AudioEngine, public platform::AudioInputNode {
 public:
  PulseAudioEngine();
  ~PulseAudioEngine() override;
  PulseAudioEngine(const PulseAudioEngine&) = delete;
  PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

  // AudioEngine
  platform::AudioInputNode& inputNode() override { return *this; }
  void prepare() override {}
  bool startAndReturnError(std::shared_ptr<platform::Error>* outError) override;
  bool isRunning() override;
  void stop() override;

  // AudioInputNode
  std::shared_ptr<platform::AudioFormat> outputFormatForBus(std::uint32_t bus) override;
  void installTapOnBus(std::uint32_t bus, std::uint32_t bufferSize,
                       std::shared_ptr<platform::AudioFormat> format,
                       platform::TapBlock block) override;
  void removeTapOnBus(std::uint32_t bus) override;

 private:
  struct SourceFormat {
    std::string name;
    std::uint32_t index = 0;
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    pa_channel_map channelMap{};  // the source's own positions, recorded as they are
  };

  // All of these run with the loop's lock held.
  bool connectLocked();
  SourceFormat queryDefaultSourceLocked();
  void stopStreamLocked();
  void deliverLocked();
  void reportLossLocked(std::string description);
  template <typename Done>
  bool waitLocked(Done done, double timeoutSeconds);

  static void onContextState(pa_context* context, void* self);
  static void onStreamState(pa_stream* stream, void* self);
  static void onSourceEvent(pa_context* context, pa_subscription_event_type_t event,
                            std::uint32_t index, void* self);
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  void takeFrames(const float* interleaved, std::size_t frames);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::string connectError_;  // why the server could not be reached; empty when connected
  SourceFormat source_;
  bool running_ = false;

  // The tap and its reassembly buffers: captured fragments are gathered into buffers of exactly
  // `tapFrames_` frames, deinterleaved into preallocated arrays, one per channel.
  platform::TapBlock tap_;
  std::uint32_t tapFrames_ = 0;
  std::uint32_t tapChannels_ = 0;
  double tapRate_ = 0;
  std::vector<std::vector<float>> channelData_;
  std::vector<const float*> channelPointers_;
  std::uint32_t filled_ = 0;
  bool lossReported_ = false;
  std::string lossDescription_;
};

class PulseAudioFramework final : public platform::AudioFramework {
 public:
  std::unique_ptr<platform::AudioEngine> makeAudioEngine() override;
};

}  // namespace transcriber::linux_backend
