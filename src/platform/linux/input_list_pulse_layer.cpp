/*
 * Takes one snapshot of the sound server's sources and then answers property queries from it
 * without contacting the server again. SourceQuery runs a private libpulse main loop in the
 * calling thread, where callbacks collect the sources until the list ends, the connection fails or
 * the timer fires. PulseSourceLayer maps device IDs to positions in that snapshot, so an ID keeps
 * its meaning for the life of the layer. A caller asks for a size first and then for the data, and
 * both methods must agree on sizes and on the properties they know.
 */
#include "input_list_pulse_layer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavrel::input_list::pulse {
namespace {

constexpr UInt32 kMonitorLayoutSize = kBufferListFirstEntryOffset;  // the header, no buffers
constexpr UInt32 kSourceLayoutSize = kBufferListOneEntrySize;       // one interleaved buffer

// One exchange with the server on a private main loop: connect, list the sources, stop.
class SourceQuery {
 public:
  explicit SourceQuery(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // The callbacks run only inside pa_mainloop_run, so the members need no lock. Sources are handed
  // over only when listed_ is set; otherwise the result is an empty snapshot with reachable false.
  SourceSnapshot run() {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return {};
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "audio-input-list");
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), nullptr, properties);
    pa_proplist_free(properties);
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, &SourceQuery::onState, this);
      // The timer also bounds a server that accepts the connection and then never answers.
      const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout_).count();
      timer_ = pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(usec),
                                     &SourceQuery::onTimeout, this);
      // Never start a server: a machine without one simply has no devices.
      if (timer_ != nullptr &&
          pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        int ignored = 0;
        pa_mainloop_run(loop_, &ignored);
      }
    }
    cleanUp();
    if (!listed_) return {};
    return {true, std::move(sources_)};
  }

 private:
  void finish() { pa_mainloop_quit(loop_, 0); }

  // The loop goes last, because the timer and the context both use its API. The state callback is
  // removed before the disconnect, which would otherwise call onState with the terminated state.
  void cleanUp() {
    if (timer_ != nullptr) pa_mainloop_get_api(loop_)->time_free(timer_);
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_mainloop_free(loop_);
  }

  static void onState(pa_context* context, void* data) {
    auto* self = static_cast<SourceQuery*>(data);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: {
        pa_operation* listing =
            pa_context_get_source_info_list(context, &SourceQuery::onSource, self);
        if (listing == nullptr) {
          self->finish();
        } else {
          // This gives up only the caller's reference; the listing continues and still calls
          // onSource.
          pa_operation_unref(listing);
        }
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->finish();
        break;
      default:
        break;
    }
  }

  static void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* self = static_cast<SourceQuery*>(data);
    // eol is 0 for an entry, positive at the end of the list and negative on failure. A server
    // without sources therefore still sets listed_ and counts as reachable, while a failed listing
    // does not.
    if (eol != 0) {
      self->listed_ = eol > 0;
      self->finish();
      return;
    }
    if (info == nullptr) return;
    PulseSource source;
    source.name = info->name != nullptr ? info->name : "";
    if (info->description != nullptr) source.description = info->description;
    source.channels = info->sample_spec.channels;
    // For a source that monitors no output, libpulse sets this index to PA_INVALID_INDEX.
    source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    self->sources_.push_back(std::move(source));
  }

  static void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* self = static_cast<SourceQuery*>(data);
    self->sources_.clear();
    self->finish();
  }

  std::chrono::milliseconds timeout_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool listed_ = false;
  std::vector<PulseSource> sources_;
};

// Copies bytes because the buffer is untyped and nothing here guarantees its alignment.
void writeWord(void* buffer, UInt32 offset, UInt32 word) {
  std::memcpy(static_cast<unsigned char*>(buffer) + offset, &word, sizeof word);
}

bool isMainElement(const PropertyAddress* address) {
  return address->mElement == kAudioObjectPropertyElementMain;
}

bool isDeviceList(AudioObjectID object, const PropertyAddress* address) {
  return object == kAudioObjectSystemObject && isMainElement(address) &&
         address->mSelector == kAudioHardwarePropertyDevices &&
         address->mScope == kAudioObjectPropertyScopeGlobal;
}

bool isInputLayout(const PropertyAddress* address) {
  return isMainElement(address) && address->mSelector == kAudioDevicePropertyStreamConfiguration &&
         address->mScope == kAudioObjectPropertyScopeInput;
}

bool isStringProperty(const PropertyAddress* address) {
  return isMainElement(address) && address->mScope == kAudioObjectPropertyScopeGlobal &&
         (address->mSelector == kAudioDevicePropertyDeviceUID ||
          address->mSelector == kAudioObjectPropertyName);
}

}  // namespace

SourceSnapshot querySources(std::chrono::milliseconds timeout) {
  // A timeout after the listing has begun drops what was listed: half a list is no answer.
  SourceQuery query(timeout);
  return query.run();
}

PulseSourceLayer::PulseSourceLayer(SourceSnapshot snapshot) : snapshot_(std::move(snapshot)) {}

const PulseSource* PulseSourceLayer::sourceFor(AudioObjectID object) const {
  // The lower bound is tested first, as the unsigned subtraction would wrap for a smaller ID. With
  // three sources, 0x100 to 0x102 are found and 0x103 gives null.
  if (object < kFirstDeviceID || object - kFirstDeviceID >= snapshot_.sources.size()) {
    return nullptr;
  }
  return &snapshot_.sources[object - kFirstDeviceID];
}

OSStatus PulseSourceLayer::getPropertyDataSize(AudioObjectID object, const PropertyAddress* address,
                                               UInt32* outSize) {
  // The device list is handled before the lookup because sourceFor knows no system object and
  // would turn the query into kUnknownObject.
  if (isDeviceList(object, address)) {
    if (!snapshot_.reachable) return kServerNotReachable;
    *outSize = static_cast<UInt32>(snapshot_.sources.size()) * kDeviceIDSize;
    return kAudioHardwareNoError;
  }
  const PulseSource* source = sourceFor(object);
  if (source == nullptr) return kUnknownObject;
  if (isInputLayout(address)) {
    *outSize = source->monitor ? kMonitorLayoutSize : kSourceLayoutSize;
    return kAudioHardwareNoError;
  }
  if (isStringProperty(address)) {
    *outSize = sizeof(StringRef);
    return kAudioHardwareNoError;
  }
  return kUnknownProperty;
}

OSStatus PulseSourceLayer::getPropertyData(AudioObjectID object, const PropertyAddress* address,
                                           UInt32* ioSize, void* outData) {
  if (isDeviceList(object, address)) {
    if (!snapshot_.reachable) return kServerNotReachable;
    // As many IDs as the buffer takes, as the platform does.
    const UInt32 fit =
        std::min(static_cast<UInt32>(snapshot_.sources.size()), *ioSize / kDeviceIDSize);
    // IDs are consecutive, so sourceFor can turn them back into indexes. With three sources and
    // room for two IDs, 0x100 and 0x101 are written and *ioSize becomes the size of two.
    for (UInt32 i = 0; i < fit; ++i) {
      writeWord(outData, i * kDeviceIDSize, kFirstDeviceID + i);
    }
    *ioSize = fit * kDeviceIDSize;
    return kAudioHardwareNoError;
  }
  const PulseSource* source = sourceFor(object);
  if (source == nullptr) return kUnknownObject;
  if (isInputLayout(address)) {
    const UInt32 size = source->monitor ? kMonitorLayoutSize : kSourceLayoutSize;
    // The size is checked before anything is written, so a buffer that is too small stays
    // untouched.
    if (*ioSize < size) return kBufferTooSmall;
    // Clearing the whole layout leaves zero in the fields that are not filled in below.
    std::memset(outData, 0, size);
    // A source delivers one interleaved stream: one buffer with all of its channels.
    writeWord(outData, kBufferListCountOffset, source->monitor ? 0 : 1);
    if (!source->monitor) {
      writeWord(outData, kBufferListFirstEntryOffset + kBufferListChannelsOffset, source->channels);
    }
    *ioSize = size;
    return kAudioHardwareNoError;
  }
  if (isStringProperty(address)) {
    if (*ioSize < sizeof(StringRef)) return kBufferTooSmall;
    // A source without a description leaves this null, and the query still succeeds with a null
    // reference, so a caller must check the reference as well as the status.
    const std::string* text = nullptr;
    if (address->mSelector == kAudioDevicePropertyDeviceUID) {
      text = &source->name;
    } else if (source->description) {
      text = &*source->description;
    }
    // The caller owns the reference and gives it back through release().
    StringRef string = text != nullptr ? new std::string(*text) : nullptr;
    // Copies the pointer, not the characters, which is why the size reported is that of a
    // StringRef whatever the length of the text.
    std::memcpy(outData, &string, sizeof string);
    *ioSize = sizeof string;
    return kAudioHardwareNoError;
  }
  return kUnknownProperty;
}

// The reference must not be null, as it is dereferenced unchecked. The result is a separate copy
// that stays valid after release().
std::string PulseSourceLayer::copyString(StringRef string) {
  return *static_cast<const std::string*>(string);
}

// Ends the ownership that getPropertyData handed out, so each reference may be released only once;
// a null one is harmless to delete.
void PulseSourceLayer::release(StringRef string) {
  delete static_cast<const std::string*>(string);
}

}  // namespace tavrel::input_list::pulse
