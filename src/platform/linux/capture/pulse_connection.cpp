#include "pulse_connection.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tavrel::transcriber::linux_backend {
namespace {

constexpr const char* kApplicationName = "Tavrel speech transcriber";

bool contextStateGone(pa_context_state_t state) {
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

}  // namespace

std::string describePulseError(int error) {
  return pa_strerror(error != PA_OK ? error : PA_ERR_UNKNOWN);
}

PulseConnection::PulseConnection(Listener& listener)
    : listener_(listener), loop_(pa_threaded_mainloop_new()) {
  if (!loop_) return;
  // The loop's thread, as it starts and before it takes the loop's lock, sets up libpulse's
  // process-wide record of the current thread: a once-only step guarded by a mutex that it
  // creates there and publishes through its own atomics. The first lock taken here asks for the
  // same record, and could meet that mutex while the step is still under way. The library's
  // atomics are correct, but ThreadSanitizer cannot see them and reports the mutex as a race. So
  // the constructor returns only once the loop has run its first event, through a handover that
  // ThreadSanitizer sees; the start-up is then complete, and the first lock finds the step done.
  struct FirstEvent {
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    static void fire(pa_mainloop_api* api, pa_defer_event* event, void* data) {
      api->defer_free(event);
      auto* self = static_cast<FirstEvent*>(data);
      const std::lock_guard<std::mutex> lock(self->mutex);
      self->done = true;
      self->ran.notify_one();
    }
  } first;
  // No thread runs the loop yet, so its events may be added without its lock.
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  pa_defer_event* event = api->defer_new(api, &FirstEvent::fire, &first);
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    return;
  }
  // Without the event (libpulse refused it) there is nothing to wait for: the report may then
  // come, but the lock itself is sound.
  if (!event) return;
  std::unique_lock<std::mutex> lock(first.mutex);
  first.ran.wait(lock, [&] { return first.done; });
}

PulseConnection::~PulseConnection() {
  if (!loop_) return;
  locked([this] {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  });
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::connectLocked(PulseDeadline deadline) {
  if (context_) return connectError_.empty();
  if (!loop_) {
    connectError_ = describePulseError(PA_ERR_INTERNAL);
    return false;
  }
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kApplicationName);
  if (!context_) {
    connectError_ = describePulseError(PA_ERR_INTERNAL);
    return false;
  }
  pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    connectError_ = describePulseError(pa_context_errno(context_));
    return false;
  }
  const bool settled = waitLocked(
      [this] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || contextStateGone(state);
      },
      deadline);
  if (!settled) {
    connectError_ = describePulseError(PA_ERR_TIMEOUT);
  } else if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    connectError_ = describePulseError(pa_context_errno(context_));
  }
  if (!connectError_.empty()) return false;
  connected_ = true;
  // When a source goes away the server moves its recordings elsewhere, often to the monitor of an
  // output; watching for the removal tells the listener that the microphone is gone.
  pa_context_set_subscribe_callback(context_, &PulseConnection::onSubscription, this);
  if (pa_operation* subscribed =
          pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr)) {
    pa_operation_unref(subscribed);
  }
  return true;
}

bool PulseConnection::contextGoneLocked() const {
  return context_ && contextStateGone(pa_context_get_state(context_));
}

pa_time_event* PulseConnection::armLocked(PulseDeadline deadline, bool* expired) {
  struct Wake {
    static void fire(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
      auto* self = static_cast<PulseConnection*>(data);
      *self->expired_ = true;
      self->signalLocked();
    }
  };
  const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
  timeval at{};
  pa_timeval_add(
      pa_gettimeofday(&at),
      static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
  expired_ = expired;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  pa_time_event* timer = api->time_new(api, &at, &Wake::fire, this);
  if (!timer) *expired = true;
  return timer;
}

void PulseConnection::disarmLocked(pa_time_event* timer) {
  if (timer) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->time_free(timer);
  }
  expired_ = nullptr;
}

bool PulseConnection::finishLocked(pa_operation* operation, const bool* done,
                                   PulseDeadline deadline) {
  if (!operation) return false;
  const bool finished = waitLocked([done] { return *done; }, deadline);
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return finished;
}

PulseConnection::QueryOutcome PulseConnection::queryDefaultSourceLocked(PulseDeadline deadline,
                                                                        PulseSource* source) {
  struct Query {
    PulseConnection* connection = nullptr;
    bool done = false;
    std::string defaultName;
    PulseSource found;
  } query;
  query.connection = this;
  *source = {};

  pa_operation* serverInfo = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* q = static_cast<Query*>(data);
        if (info && info->default_source_name) q->defaultName = info->default_source_name;
        q->done = true;
        q->connection->signalLocked();
      },
      &query);
  // An operation that could not even be sent leaves no source: the server is there, but it
  // describes no microphone.
  if (!serverInfo) return QueryOutcome::answered;
  if (!finishLocked(serverInfo, &query.done, deadline)) return QueryOutcome::timedOut;
  if (query.defaultName.empty()) return QueryOutcome::answered;

  query.done = false;
  pa_operation* sourceInfo = pa_context_get_source_info_by_name(
      context_, query.defaultName.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* q = static_cast<Query*>(data);
        // A monitor records what the machine plays, not a microphone.
        if (eol == 0 && info && info->monitor_of_sink == PA_INVALID_INDEX) {
          q->found = PulseSource{
              info->name, static_cast<double>(info->sample_spec.rate), info->sample_spec.channels,
              info->channel_map.channels > 0 ? info->channel_map.map[0] : PA_CHANNEL_POSITION_MONO};
        }
        if (eol != 0) {
          q->done = true;
          q->connection->signalLocked();
        }
      },
      &query);
  if (!sourceInfo) return QueryOutcome::answered;
  if (!finishLocked(sourceInfo, &query.done, deadline)) return QueryOutcome::timedOut;
  *source = query.found;
  return QueryOutcome::answered;
}

void PulseConnection::onContextState(pa_context* context, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  if (connection->connected_ && contextStateGone(pa_context_get_state(context))) {
    connection->listener_.contextGoneLocked(pa_context_errno(context));
  }
  connection->signalLocked();
}

void PulseConnection::onSubscription(pa_context*, pa_subscription_event_type_t event,
                                     std::uint32_t index, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  const auto facility = static_cast<unsigned>(event) & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = static_cast<unsigned>(event) & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type == PA_SUBSCRIPTION_EVENT_REMOVE) {
    connection->listener_.sourceRemovedLocked(index);
  }
}

}  // namespace tavrel::transcriber::linux_backend
