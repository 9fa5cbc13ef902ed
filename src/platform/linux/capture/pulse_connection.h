// The capture engine's connection to the sound server: libpulse's threaded main loop, the context
// on it, the locked wait for an answer and the query for the default source.
//
// Threads: the loop's own thread runs every libpulse callback, with the loop's lock held; any
// other thread takes the same lock (locked()) before it touches the connection or what the
// callbacks touch. Waits (waitLocked) release the lock while they sleep, so callbacks run then.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tavrel::transcriber::linux_backend {

// The library's text for an error code; a failure that left no code reads as an unknown error.
std::string describePulseError(int error);

// One time limit shared by several steps: each wait takes what is left of it.
using PulseDeadline = std::chrono::steady_clock::time_point;

// The default source as the server describes it. `name` is empty when there is none that is a
// microphone (no default, or only the monitor of an output).
struct PulseSource {
  std::string name;
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  pa_channel_position_t firstPosition = PA_CHANNEL_POSITION_MONO;  // where its first channel is
};

class PulseConnection {
 public:
  // Told, on the loop's thread with its lock held, what happens to the server while connected.
  class Listener {
   public:
    virtual ~Listener() = default;
    // The context failed or was terminated; `error` is libpulse's code for why.
    virtual void contextGoneLocked(int error) = 0;
    // The server removed the source of this index.
    virtual void sourceRemovedLocked(std::uint32_t index) = 0;
  };

  // Starts the loop's thread; without it (no thread could be started) hasLoop() is false and
  // every connection attempt fails.
  explicit PulseConnection(Listener& listener);
  // Disconnects and stops the loop's thread. Whatever uses the context must be gone first.
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  bool hasLoop() const { return loop_ != nullptr; }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Runs `work` with the loop's lock held and returns what it returns. Without a loop no other
  // thread exists to race with, so it runs plainly. Never call it on the loop's own thread.
  template <typename Work>
  decltype(auto) locked(Work&& work) {
    if (!loop_) return work();
    Lock lock(loop_);
    return work();
  }

  // Wakes a waitLocked on another thread; for callbacks that settle what it waits for.
  void signalLocked() const { pa_threaded_mainloop_signal(loop_, 0); }

  // Connects once, never starting a server, and waits until the context is ready or the deadline
  // passes. Later calls return the first one's outcome. Lock held.
  bool connectLocked(PulseDeadline deadline);
  // Why the connection failed; empty while connected or not yet tried.
  const std::string& connectError() const { return connectError_; }
  // Whether the connected context has failed or was terminated since. Lock held.
  bool contextGoneLocked() const;

  // Waits on the loop until `done` holds or the deadline passes; every callback that changes what
  // `done` reads must signal the loop. Returns `done()`. Lock held.
  template <typename Done>
  bool waitLocked(Done done, PulseDeadline deadline);

  enum class QueryOutcome { answered, timedOut };
  // Asks for the default source and waits for the answers until the deadline. Lock held.
  QueryOutcome queryDefaultSourceLocked(PulseDeadline deadline, PulseSource* source);

 private:
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Arms a time event that sets *expired and wakes the loop at the deadline; disarmed by
  // disarmLocked. A timer that cannot be armed counts as expired at once.
  pa_time_event* armLocked(PulseDeadline deadline, bool* expired);
  void disarmLocked(pa_time_event* timer);
  // Waits for an operation whose callbacks set *done; cancels it when the deadline passes.
  bool finishLocked(pa_operation* operation, const bool* done, PulseDeadline deadline);

  static void onContextState(pa_context* context, void* self);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t event,
                             std::uint32_t index, void* self);

  Listener& listener_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool connected_ = false;    // the context became ready once
  std::string connectError_;  // why the server could not be reached
  bool* expired_ = nullptr;   // the running wait's flag, which its timer sets
};

template <typename Done>
bool PulseConnection::waitLocked(Done done, PulseDeadline deadline) {
  if (done()) return true;
  bool expired = false;
  pa_time_event* timer = armLocked(deadline, &expired);
  while (!done() && !expired) pa_threaded_mainloop_wait(loop_);
  disarmLocked(timer);
  return done();
}

}  // namespace tavrel::transcriber::linux_backend
