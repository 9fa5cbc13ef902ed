#include "pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::transcriber::linux_backend {
namespace {

constexpr double kConnectTimeoutSeconds = 3.0;
constexpr double kRequestTimeoutSeconds = 3.0;
constexpr const char* kApplicationName = "Tavrel speech transcriber";
// What the input format reads when no server can be reached; starting then fails with the reason.
constexpr double kNominalRate = 16000.0;
constexpr std::uint32_t kNominalChannels = 1;

class PulseError final : public platform::Error {
 public:
  PulseError(platform::ErrorReason reason, std::string description)
      : reason_(reason), description_(std::move(description)) {}
  platform::ErrorReason reason() const override { return reason_; }
  std::string localizedDescription() const override { return description_; }

 private:
  platform::ErrorReason reason_;
  std::string description_;
};

// The library's text for an error code; a failure that left no code reads as an unknown error.
std::string describe(int error) {
  return pa_strerror(error != PA_OK ? error : PA_ERR_UNKNOWN);
}

// Locks the loop for the scope. Never used on the loop's own thread: callbacks run locked already.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

bool contextGone(pa_context_state_t state) {
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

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
  bool prepare(std::shared_ptr<platform::Error>*) override { return true; }
  bool startAndReturnError(std::shared_ptr<platform::Error>* outError) override;
  bool isRunning() override;
  void stop() override;
  void setCaptureStoppedHandler(platform::CaptureStoppedHandler handler) override;

  // AudioInputNode
  std::shared_ptr<platform::AudioFormat> outputFormatForBus(std::uint32_t bus) override;
  // Never refuses: a tap that does not fit the source fails the start instead.
  bool installTapOnBus(std::uint32_t bus, std::uint32_t bufferSize,
                       std::shared_ptr<platform::AudioFormat> format, platform::TapBlock block,
                       std::shared_ptr<platform::Error>* outError) override;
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
  void reportLossLocked(platform::ErrorReason reason, std::string description);
  template <typename Done>
  bool waitLocked(Done done, double timeoutSeconds);

  static void onContextState(pa_context* context, void* self);
  static void onStreamState(pa_stream* stream, void* self);
  static void onSourceEvent(pa_context* context, pa_subscription_event_type_t event,
                            std::uint32_t index, void* self);
  static void onStreamMoved(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  void takeFrames(const float* interleaved, std::size_t frames);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::string connectError_;  // why the server could not be reached; empty when connected
  SourceFormat source_;
  // The source the stream records from now: the server moves a stream when the default source
  // changes or its source goes away, so removal is watched on this one, not on `source_`.
  std::uint32_t device_ = PA_INVALID_INDEX;
  bool running_ = false;
  platform::CaptureStoppedHandler captureStopped_;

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
};

class PulseAudioFramework final : public platform::AudioFramework {
 public:
  std::unique_ptr<platform::AudioEngine> makeAudioEngine() override {
    return std::make_unique<PulseAudioEngine>();
  }
};

}  // namespace

PulseAudioEngine::PulseAudioEngine() : loop_(pa_threaded_mainloop_new()) {
  if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
}

PulseAudioEngine::~PulseAudioEngine() {
  if (!loop_) return;
  {
    LoopLock lock(loop_);
    stopStreamLocked();
    tap_ = nullptr;
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

// Waits on the loop until `done` holds or the time runs out; a time event wakes the wait at the
// deadline, and every callback of ours signals the loop.
template <typename Done>
bool PulseAudioEngine::waitLocked(Done done, double timeoutSeconds) {
  if (done()) return true;
  bool expired = false;
  struct Wake {
    pa_threaded_mainloop* loop;
    bool* expired;
  } wake{loop_, &expired};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval deadline{};
  pa_timeval_add(pa_gettimeofday(&deadline),
                 static_cast<pa_usec_t>(timeoutSeconds * static_cast<double>(PA_USEC_PER_SEC)));
  pa_time_event* timer = api->time_new(
      api, &deadline,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        auto* w = static_cast<Wake*>(data);
        *w->expired = true;
        pa_threaded_mainloop_signal(w->loop, 0);
      },
      &wake);
  while (!done() && !expired) pa_threaded_mainloop_wait(loop_);
  api->time_free(timer);
  return done();
}

bool PulseAudioEngine::connectLocked() {
  if (context_) return connectError_.empty();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kApplicationName);
  if (!context_) {
    connectError_ = describe(PA_ERR_INTERNAL);
    return false;
  }
  pa_context_set_state_callback(context_, &PulseAudioEngine::onContextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    connectError_ = describe(pa_context_errno(context_));
    return false;
  }
  const bool settled = waitLocked(
      [this] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || contextGone(state);
      },
      kConnectTimeoutSeconds);
  if (!settled) {
    connectError_ = describe(PA_ERR_TIMEOUT);
  } else if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    connectError_ = describe(pa_context_errno(context_));
  }
  if (!connectError_.empty()) return false;
  // When a source goes away the server moves its recordings elsewhere, often to the monitor of an
  // output; watching for the removal tells us that the microphone is gone.
  pa_context_set_subscribe_callback(context_, &PulseAudioEngine::onSourceEvent, this);
  if (pa_operation* subscribed =
          pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr)) {
    pa_operation_unref(subscribed);
  }
  return true;
}

PulseAudioEngine::SourceFormat PulseAudioEngine::queryDefaultSourceLocked() {
  struct Query {
    PulseAudioEngine* engine = nullptr;
    bool done = false;
    std::string defaultName;
    SourceFormat format;
  } query;
  query.engine = this;

  auto finishOperation = [this, &query](pa_operation* operation) {
    if (!operation) return false;
    const bool done = waitLocked([&query] { return query.done; }, kRequestTimeoutSeconds);
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
  };

  pa_operation* serverInfo = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* q = static_cast<Query*>(data);
        if (info && info->default_source_name) q->defaultName = info->default_source_name;
        q->done = true;
        pa_threaded_mainloop_signal(q->engine->loop_, 0);
      },
      &query);
  if (!finishOperation(serverInfo) || query.defaultName.empty()) return {};

  query.done = false;
  pa_operation* sourceInfo = pa_context_get_source_info_by_name(
      context_, query.defaultName.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* q = static_cast<Query*>(data);
        // A monitor records what the machine plays, not a microphone.
        if (eol == 0 && info && info->monitor_of_sink == PA_INVALID_INDEX) {
          q->format =
              SourceFormat{info->name, info->index, static_cast<double>(info->sample_spec.rate),
                           info->sample_spec.channels, info->channel_map};
        }
        if (eol != 0) {
          q->done = true;
          pa_threaded_mainloop_signal(q->engine->loop_, 0);
        }
      },
      &query);
  if (!finishOperation(sourceInfo)) return {};
  return query.format;
}

std::shared_ptr<platform::AudioFormat> PulseAudioEngine::outputFormatForBus(std::uint32_t) {
  if (!loop_) return std::make_shared<PulseAudioFormat>(kNominalRate, kNominalChannels);
  LoopLock lock(loop_);
  if (!connectLocked()) {
    return std::make_shared<PulseAudioFormat>(kNominalRate, kNominalChannels);
  }
  source_ = queryDefaultSourceLocked();
  return std::make_shared<PulseAudioFormat>(source_.sampleRate, source_.channelCount);
}

bool PulseAudioEngine::installTapOnBus(std::uint32_t, std::uint32_t bufferSize,
                                       std::shared_ptr<platform::AudioFormat> format,
                                       platform::TapBlock block,
                                       std::shared_ptr<platform::Error>*) {
  const std::uint32_t channels = format ? std::max<std::uint32_t>(format->channelCount(), 1) : 1;
  std::vector<std::vector<float>> data(channels, std::vector<float>(std::max(bufferSize, 1u)));
  std::vector<const float*> pointers;
  for (const auto& channel : data) pointers.push_back(channel.data());

  auto install = [&] {
    tap_ = std::move(block);
    tapFrames_ = std::max(bufferSize, 1u);
    tapChannels_ = channels;
    tapRate_ = format ? format->sampleRate() : kNominalRate;
    channelData_ = std::move(data);
    channelPointers_ = std::move(pointers);
    filled_ = 0;
  };
  if (!loop_) {
    install();
    return true;
  }
  LoopLock lock(loop_);
  install();
  return true;
}

void PulseAudioEngine::removeTapOnBus(std::uint32_t) {
  if (!loop_) {
    tap_ = nullptr;
    return;
  }
  LoopLock lock(loop_);
  tap_ = nullptr;
  filled_ = 0;
}

bool PulseAudioEngine::startAndReturnError(std::shared_ptr<platform::Error>* outError) {
  using platform::ErrorReason;
  auto fail = [outError](ErrorReason reason, std::string description) {
    if (outError) *outError = std::make_shared<PulseError>(reason, std::move(description));
    return false;
  };
  if (!loop_) return fail(ErrorReason::unspecified, describe(PA_ERR_INTERNAL));
  LoopLock lock(loop_);
  if (running_) return true;
  if (!connectLocked()) return fail(ErrorReason::serverUnreachable, connectError_);
  if (contextGone(pa_context_get_state(context_))) {
    return fail(ErrorReason::serverLost, describe(pa_context_errno(context_)));
  }
  if (source_.name.empty() || tapChannels_ != source_.channelCount) {
    return fail(ErrorReason::deviceUnavailable, describe(PA_ERR_NOENTITY));
  }

  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = static_cast<std::uint32_t>(source_.sampleRate);
  spec.channels = static_cast<std::uint8_t>(source_.channelCount);
  // The stream takes the source's own channel map, so that the server neither remixes nor
  // refuses it: libpulse has no default map beyond six channels, and an interface of eight or
  // sixteen would fail here with "Invalid argument". A source whose map does not fit its channels
  // gets the default positions, and auxiliary ones beyond those.
  pa_channel_map map = source_.channelMap;
  if (!pa_channel_map_compatible(&map, &spec)) {
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  }
  stream_ = pa_stream_new(context_, "Microphone", &spec, &map);
  if (!stream_) return fail(ErrorReason::streamFailed, describe(pa_context_errno(context_)));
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
  if (pa_stream_connect_record(stream_, source_.name.c_str(), &attributes,
                               PA_STREAM_ADJUST_LATENCY) < 0) {
    std::string description = describe(pa_context_errno(context_));
    stopStreamLocked();
    return fail(ErrorReason::streamFailed, std::move(description));
  }
  const bool settled = waitLocked(
      [this] {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || streamGone(state);
      },
      kConnectTimeoutSeconds);
  if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    std::string description = describe(settled ? pa_context_errno(context_) : PA_ERR_TIMEOUT);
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
  if (!loop_) return false;
  LoopLock lock(loop_);
  return running_;
}

void PulseAudioEngine::stop() {
  if (!loop_) return;
  LoopLock lock(loop_);
  stopStreamLocked();
}

void PulseAudioEngine::setCaptureStoppedHandler(platform::CaptureStoppedHandler handler) {
  if (!loop_) {
    captureStopped_ = std::move(handler);
    return;
  }
  LoopLock lock(loop_);
  captureStopped_ = std::move(handler);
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

void PulseAudioEngine::onContextState(pa_context* context, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  if (engine->running_ && contextGone(pa_context_get_state(context))) {
    engine->reportLossLocked(platform::ErrorReason::serverLost,
                             describe(pa_context_errno(context)));
  }
  pa_threaded_mainloop_signal(engine->loop_, 0);
}

void PulseAudioEngine::onStreamState(pa_stream* stream, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  if (engine->running_ && streamGone(pa_stream_get_state(stream))) {
    engine->reportLossLocked(platform::ErrorReason::streamFailed,
                             describe(pa_context_errno(pa_stream_get_context(stream))));
  }
  pa_threaded_mainloop_signal(engine->loop_, 0);
}

// The server has moved the stream to another source: a new default, or a rescue from a source
// that is going away. The stream goes on from the new source, unless that is the monitor of an
// output: then there is no microphone left to record.
void PulseAudioEngine::onStreamMoved(pa_stream* stream, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  engine->device_ = pa_stream_get_device_index(stream);
  pa_operation* query = pa_context_get_source_info_by_index(
      engine->context_, engine->device_,
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* e = static_cast<PulseAudioEngine*>(data);
        if (eol == 0 && info && e->running_ && info->index == e->device_ &&
            info->monitor_of_sink != PA_INVALID_INDEX) {
          e->reportLossLocked(platform::ErrorReason::deviceRemoved, describe(PA_ERR_NOENTITY));
        }
      },
      engine);
  if (query) pa_operation_unref(query);
}

void PulseAudioEngine::onSourceEvent(pa_context*, pa_subscription_event_type_t event,
                                     std::uint32_t index, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  const auto facility = static_cast<unsigned>(event) & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = static_cast<unsigned>(event) & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (engine->running_ && facility == PA_SUBSCRIPTION_EVENT_SOURCE &&
      type == PA_SUBSCRIPTION_EVENT_REMOVE && index == engine->device_) {
    engine->reportLossLocked(platform::ErrorReason::deviceRemoved, describe(PA_ERR_NOENTITY));
  }
}

// Tells the capture-stopped handler, once, that capture has ended by itself. Capture has
// stopped, so this allocates freely.
void PulseAudioEngine::reportLossLocked(platform::ErrorReason reason, std::string description) {
  running_ = false;
  if (lossReported_ || !captureStopped_) return;
  lossReported_ = true;
  captureStopped_(std::make_shared<PulseError>(reason, std::move(description)));
}

void PulseAudioEngine::onRead(pa_stream* stream, std::size_t, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  const std::size_t frameBytes = sizeof(float) * engine->tapChannels_;
  if (frameBytes == 0) return;
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole in the stream (no data for `bytes`) is taken as silence.
    engine->takeFrames(static_cast<const float*>(data), bytes / frameBytes);
    pa_stream_drop(stream);
  }
}

void PulseAudioEngine::takeFrames(const float* interleaved, std::size_t frames) {
  if (!running_ || !tap_) return;
  const std::uint32_t channels = tapChannels_;
  while (frames > 0) {
    const std::size_t step = std::min<std::size_t>(frames, tapFrames_ - filled_);
    for (std::uint32_t c = 0; c < channels; ++c) {
      float* out = channelData_[c].data() + filled_;
      if (interleaved) {
        for (std::size_t i = 0; i < step; ++i) out[i] = interleaved[i * channels + c];
      } else {
        std::fill_n(out, step, 0.0f);
      }
    }
    if (interleaved) interleaved += step * channels;
    filled_ += static_cast<std::uint32_t>(step);
    frames -= step;
    if (filled_ == tapFrames_) deliverLocked();
  }
}

void PulseAudioEngine::deliverLocked() {
  filled_ = 0;
  tap_(CapturedBuffer(channelPointers_.data(), tapFrames_, tapRate_, tapChannels_));
}

std::unique_ptr<platform::AudioFramework> makePulseAudioFramework() {
  return std::make_unique<PulseAudioFramework>();
}

}  // namespace tavrel::transcriber::linux_backend
