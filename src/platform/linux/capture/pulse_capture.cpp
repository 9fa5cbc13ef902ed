#include "pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pulse_connection.h"

namespace tavrel::transcriber::linux_backend {
namespace {

using platform::DescribedError;
using platform::ErrorReason;

// Reaching the server, asking for its default source and opening the stream share this one
// limit, so that a slow server cannot stretch the start by a limit per step.
constexpr std::chrono::milliseconds kStartupBudget{3000};
// What the input format reads when no server can be reached; starting then fails with the reason.
constexpr double kNominalRate = 16000.0;
constexpr std::uint32_t kNominalChannels = 1;
// The stream records the source's first channel alone, taken by its index: the voice is heard
// there, and recognition reads nothing else. Leaving the other channels in the server also
// keeps clear of libpulse's own abort on wide packed 24-bit sources (32 channels and more)
// converted to float in full.
constexpr std::uint32_t kRecordedChannels = 1;

bool streamGone(pa_stream_state_t state) {
  return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
}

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
// gives 0 Hz and no channels. When no server can be reached, or it does not answer within the
// start-up's limit, the format is a nominal 16 kHz mono and starting fails with the reason.
//
// The format gives the source's own rate and channel count; the tap's buffers carry its first
// channel, the one that is recorded.
class PulseAudioEngine final : public platform::AudioEngine,
                               public platform::AudioInputNode,
                               private PulseConnection::Listener {
 public:
  PulseAudioEngine() : connection_(*this) {}
  ~PulseAudioEngine() override;
  PulseAudioEngine(const PulseAudioEngine&) = delete;
  PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

  // AudioEngine
  platform::AudioInputNode& inputNode() override { return *this; }
  bool prepare(std::shared_ptr<platform::Error>*) override { return true; }
  bool startAndReturnError(std::shared_ptr<platform::Error>* outError) override;
  bool isRunning() override;
  void stop() override;
  void setCaptureStoppedHandler(platform::CaptureStoppedHandler handler) override;

  // AudioInputNode
  std::shared_ptr<platform::AudioFormat> inputFormatForBus(std::uint32_t bus) override;
  // Never refuses: a tap that does not fit the source fails the start instead.
  bool installTapOnBus(std::uint32_t bus, std::uint32_t bufferSize,
                       std::shared_ptr<platform::AudioFormat> format, platform::TapBlock block,
                       std::shared_ptr<platform::Error>* outError) override;
  void removeTapOnBus(std::uint32_t bus) override;

 private:
  // All of these run with the loop's lock held.
  PulseDeadline startupDeadlineLocked();
  bool startLocked(std::shared_ptr<platform::Error>* outError);
  void stopStreamLocked();
  void deliverLocked();
  void reportLossLocked(ErrorReason reason, std::string description);

  // PulseConnection::Listener
  void contextGoneLocked(int error) override;
  void sourceRemovedLocked(std::uint32_t index) override;

  static void onStreamState(pa_stream* stream, void* self);
  static void onStreamMoved(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  void takeFrames(const float* samples, std::size_t frames);

  PulseConnection connection_;
  pa_stream* stream_ = nullptr;
  PulseSource source_;
  // Why the start-up could not ask for the source (the server did not answer in time); empty
  // otherwise.
  std::string startupError_;
  // The deadline of the start-up under way, from the first use of the input node (or from the
  // start itself) until the start has succeeded or failed.
  bool startupPending_ = false;
  PulseDeadline startupDeadline_{};
  // The source the stream records from now: the server moves a stream when the default source
  // changes or its source goes away, so removal is watched on this one, not on `source_`.
  std::uint32_t device_ = PA_INVALID_INDEX;
  bool running_ = false;
  platform::CaptureStoppedHandler captureStopped_;

  // The tap and its reassembly buffer: captured fragments are gathered into buffers of exactly
  // `tapFrames_` frames of the recorded channel, preallocated.
  platform::TapBlock tap_;
  std::uint32_t tapFrames_ = 0;
  std::uint32_t tapChannels_ = 0;  // the channel count of the format the tap was installed with
  double tapRate_ = 0;
  std::vector<float> recorded_;
  const float* recordedPointer_ = nullptr;
  std::uint32_t filled_ = 0;
  bool lossReported_ = false;
};

class PulseAudioFramework final : public platform::AudioFramework {
 public:
  std::unique_ptr<platform::AudioEngine> makeAudioEngine() override {
    return std::make_unique<PulseAudioEngine>();
  }
};

}  // namespace

PulseAudioEngine::~PulseAudioEngine() {
  connection_.locked([this] {
    stopStreamLocked();
    tap_ = nullptr;
  });
}

PulseDeadline PulseAudioEngine::startupDeadlineLocked() {
  if (!startupPending_) {
    startupDeadline_ = std::chrono::steady_clock::now() + kStartupBudget;
    startupPending_ = true;
  }
  return startupDeadline_;
}

std::shared_ptr<platform::AudioFormat> PulseAudioEngine::inputFormatForBus(std::uint32_t) {
  return connection_.locked([this]() -> std::shared_ptr<platform::AudioFormat> {
    if (!connection_.connectLocked(startupDeadlineLocked())) {
      return std::make_shared<PulseAudioFormat>(kNominalRate, kNominalChannels);
    }
    if (connection_.queryDefaultSourceLocked(startupDeadline_, &source_) ==
        PulseConnection::QueryOutcome::timedOut) {
      startupError_ = describePulseError(PA_ERR_TIMEOUT);
      return std::make_shared<PulseAudioFormat>(kNominalRate, kNominalChannels);
    }
    startupError_.clear();
    return std::make_shared<PulseAudioFormat>(source_.sampleRate, source_.channelCount);
  });
}

bool PulseAudioEngine::installTapOnBus(std::uint32_t, std::uint32_t bufferSize,
                                       std::shared_ptr<platform::AudioFormat> format,
                                       platform::TapBlock block,
                                       std::shared_ptr<platform::Error>*) {
  const std::uint32_t frames = std::max(bufferSize, 1u);
  std::vector<float> recorded(frames);
  connection_.locked([&] {
    tap_ = std::move(block);
    tapFrames_ = frames;
    tapChannels_ = format ? std::max<std::uint32_t>(format->channelCount(), 1) : 1;
    tapRate_ = format ? format->sampleRate() : kNominalRate;
    recorded_ = std::move(recorded);
    recordedPointer_ = recorded_.data();
    filled_ = 0;
  });
  return true;
}

void PulseAudioEngine::removeTapOnBus(std::uint32_t) {
  connection_.locked([this] {
    tap_ = nullptr;
    filled_ = 0;
  });
}

bool PulseAudioEngine::startAndReturnError(std::shared_ptr<platform::Error>* outError) {
  if (!connection_.hasLoop()) {
    if (outError) *outError = std::make_shared<DescribedError>(describePulseError(PA_ERR_INTERNAL));
    return false;
  }
  return connection_.locked([&] {
    if (running_) return true;
    const bool started = startLocked(outError);
    // Whatever the outcome, this start-up is over: a later start has a limit of its own.
    startupPending_ = false;
    return started;
  });
}

bool PulseAudioEngine::startLocked(std::shared_ptr<platform::Error>* outError) {
  auto fail = [outError](ErrorReason reason, std::string description) {
    if (outError) *outError = std::make_shared<DescribedError>(std::move(description), reason);
    return false;
  };
  const PulseDeadline deadline = startupDeadlineLocked();
  if (!connection_.connectLocked(deadline)) {
    return fail(ErrorReason::serverUnreachable, connection_.connectError());
  }
  pa_context* context = connection_.context();
  if (connection_.contextGoneLocked()) {
    return fail(ErrorReason::serverLost, describePulseError(pa_context_errno(context)));
  }
  if (!startupError_.empty()) return fail(ErrorReason::serverUnreachable, startupError_);
  if (source_.name.empty() || tapChannels_ != source_.channelCount) {
    return fail(ErrorReason::deviceUnavailable, describePulseError(PA_ERR_NOENTITY));
  }

  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = static_cast<std::uint32_t>(source_.sampleRate);
  spec.channels = static_cast<std::uint8_t>(kRecordedChannels);
  // The one channel is named as the source names its first: a server that matches channels by
  // position (PipeWire does, whatever the flags below ask) then takes that channel alone too,
  // instead of a mix of all of them.
  pa_channel_map map{};
  pa_channel_map_init_mono(&map);
  map.map[0] = source_.firstPosition;
  stream_ = pa_stream_new(context, "Microphone", &spec, &map);
  if (!stream_)
    return fail(ErrorReason::streamFailed, describePulseError(pa_context_errno(context)));
  pa_stream_set_state_callback(stream_, &PulseAudioEngine::onStreamState, this);
  pa_stream_set_read_callback(stream_, &PulseAudioEngine::onRead, this);
  pa_stream_set_moved_callback(stream_, &PulseAudioEngine::onStreamMoved, this);

  // Fragments of about one tap buffer keep the delivery steady without adding latency.
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(tapFrames_ * pa_frame_size(&spec));
  // Channels are taken by index, not matched by position: the mono stream gets the source's
  // first channel as it is, never a mix of all of them, whatever the source's positions are.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_NO_REMAP_CHANNELS);
  if (pa_stream_connect_record(stream_, source_.name.c_str(), &attributes, flags) < 0) {
    std::string description = describePulseError(pa_context_errno(context));
    stopStreamLocked();
    return fail(ErrorReason::streamFailed, std::move(description));
  }
  const bool settled = connection_.waitLocked(
      [this] {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || streamGone(state);
      },
      deadline);
  if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    std::string description =
        describePulseError(settled ? pa_context_errno(context) : PA_ERR_TIMEOUT);
    stopStreamLocked();
    return fail(ErrorReason::streamFailed, std::move(description));
  }
  device_ = pa_stream_get_device_index(stream_);
  filled_ = 0;
  lossReported_ = false;
  running_ = true;
  return true;
}

bool PulseAudioEngine::isRunning() {
  return connection_.locked([this] { return running_; });
}

void PulseAudioEngine::stop() {
  connection_.locked([this] { stopStreamLocked(); });
}

void PulseAudioEngine::setCaptureStoppedHandler(platform::CaptureStoppedHandler handler) {
  connection_.locked([&] { captureStopped_ = std::move(handler); });
}

void PulseAudioEngine::stopStreamLocked() {
  running_ = false;
  filled_ = 0;
  device_ = PA_INVALID_INDEX;
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseAudioEngine::contextGoneLocked(int error) {
  if (running_) reportLossLocked(ErrorReason::serverLost, describePulseError(error));
}

void PulseAudioEngine::sourceRemovedLocked(std::uint32_t index) {
  if (running_ && index == device_) {
    reportLossLocked(ErrorReason::deviceRemoved, describePulseError(PA_ERR_NOENTITY));
  }
}

void PulseAudioEngine::onStreamState(pa_stream* stream, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  if (engine->running_ && streamGone(pa_stream_get_state(stream))) {
    engine->reportLossLocked(ErrorReason::streamFailed,
                             describePulseError(pa_context_errno(pa_stream_get_context(stream))));
  }
  engine->connection_.signalLocked();
}

// The server has moved the stream to another source: a new default, or a rescue from a source
// that is going away. The stream goes on from the new source, unless that is the monitor of an
// output: then there is no microphone left to record.
void PulseAudioEngine::onStreamMoved(pa_stream* stream, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  engine->device_ = pa_stream_get_device_index(stream);
  pa_operation* query = pa_context_get_source_info_by_index(
      engine->connection_.context(), engine->device_,
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* e = static_cast<PulseAudioEngine*>(data);
        if (eol == 0 && info && e->running_ && info->index == e->device_ &&
            info->monitor_of_sink != PA_INVALID_INDEX) {
          e->reportLossLocked(ErrorReason::deviceRemoved, describePulseError(PA_ERR_NOENTITY));
        }
      },
      engine);
  if (query) pa_operation_unref(query);
}

// Tells the capture-stopped handler, once, that capture has ended by itself. Capture has
// stopped, so this allocates freely.
void PulseAudioEngine::reportLossLocked(ErrorReason reason, std::string description) {
  running_ = false;
  if (lossReported_ || !captureStopped_) return;
  lossReported_ = true;
  captureStopped_(std::make_shared<DescribedError>(std::move(description), reason));
}

void PulseAudioEngine::onRead(pa_stream* stream, std::size_t, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  constexpr std::size_t kFrameBytes = sizeof(float) * kRecordedChannels;
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole in the stream (no data for `bytes`) is taken as silence.
    engine->takeFrames(static_cast<const float*>(data), bytes / kFrameBytes);
    pa_stream_drop(stream);
  }
}

void PulseAudioEngine::takeFrames(const float* samples, std::size_t frames) {
  if (!running_ || !tap_) return;
  while (frames > 0) {
    const std::size_t step = std::min<std::size_t>(frames, tapFrames_ - filled_);
    float* out = recorded_.data() + filled_;
    if (samples) {
      std::copy_n(samples, step, out);
      samples += step;
    } else {
      std::fill_n(out, step, 0.0f);
    }
    filled_ += static_cast<std::uint32_t>(step);
    frames -= step;
    if (filled_ == tapFrames_) deliverLocked();
  }
}

void PulseAudioEngine::deliverLocked() {
  filled_ = 0;
  tap_(CapturedBuffer(&recordedPointer_, tapFrames_, tapRate_, kRecordedChannels));
}

std::unique_ptr<platform::AudioFramework> makePulseAudioFramework() {
  return std::make_unique<PulseAudioFramework>();
}

}  // namespace tavrel::transcriber::linux_backend
