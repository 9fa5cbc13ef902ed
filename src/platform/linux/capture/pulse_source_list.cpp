#include "pulse_source_list.h"

#include <pulse/pulseaudio.h>

#include <utility>
#include <vector>

namespace tavrel::input_list::pulse {
namespace {

// One exchange with the server on a private main loop: connect, list the sources, stop.
class SourceQuery {
 public:
  explicit SourceQuery(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::vector<InputDevice> run() {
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
    return std::move(devices_);
  }

 private:
  void finish() { pa_mainloop_quit(loop_, 0); }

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
          pa_operation_unref(listing);
        }
        break;
      }
      // Also where libpulse gives up on a reply it cannot read: the sources it handed over
      // before that stay listed.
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
    if (self->abandoned_) return;
    if (eol != 0) {
      self->finish();
      return;
    }
    if (info == nullptr) return;
    try {
      if (std::optional<InputDevice> device = inputDeviceOf(*info)) {
        self->devices_.push_back(std::move(*device));
      }
    } catch (...) {
      // Memory ran out: no exception may cross the library's frames, and a list with a source
      // missing is no answer.
      self->abandoned_ = true;
      self->devices_.clear();
      self->finish();
    }
  }

  // What arrived before the time ran out is kept, as for a listing cut short.
  static void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    static_cast<SourceQuery*>(data)->finish();
  }

  std::chrono::milliseconds timeout_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool abandoned_ = false;  // memory ran out while listing
  std::vector<InputDevice> devices_;
};

}  // namespace

std::optional<InputDevice> inputDeviceOf(const pa_source_info& source) {
  if (source.monitor_of_sink != PA_INVALID_INDEX || source.sample_spec.channels == 0) {
    return std::nullopt;
  }
  return InputDevice{source.name != nullptr ? source.name : "",
                     source.description != nullptr ? source.description : "",
                     source.sample_spec.channels};
}

std::vector<InputDevice> querySources(std::chrono::milliseconds timeout) {
  SourceQuery query(timeout);
  return query.run();
}

}  // namespace tavrel::input_list::pulse
