// The offline recogniser's threads: one request and its task involve five.
//
// | thread      | owns            | may touch                | woken by       | ends             |
// |-------------|-----------------|--------------------------|----------------|------------------|
// | main        | the request,    | endAudio: `audioEnded`,  | -              | -                |
// |             | the task        | `audioEndedAt`; cancel:  |                |                  |
// |             |                 | `cancelled` (both under  |                |                  |
// |             |                 | wakeMutex), `quiet`      |                |                  |
// | audio       | -               | the ring's writing end,  | the capture's  | with the capture |
// |             |                 | `sampleRate`, `dropped-  | tap            |                  |
// |             |                 | Samples` (atomics only)  |                |                  |
// | loader      | the decoder     | its LoadSlot, once, at   | - (runs        | when the load    |
// | (detached)  | while it loads  | the end                  | through)       | returns          |
// | worker      | the decoder,    | the ring's reading end,  | `wake` (end of | on cancel, a     |
// | (detached)  | resampler and   | the slot, `best`, the    | audio, cancel) | failure or the   |
// |             | pending audio   | handler; starts the      | or every       | final; joins the |
// |             | ("worker only") | guard                    | kPollPeriod    | guard, then sets |
// |             |                 |                          |                | `quiet`          |
// | final guard | -               | `audioEnded`, `guard-    | `wake` (end of | when decoding is |
// | (joined)    |                 | Released` (wakeMutex);   | audio, cancel, | over, on cancel, |
// |             |                 | `best` and `decoding`,   | release), then | or with the      |
// |             |                 | the handler              | `decodingOver` | final it gives   |
// |             |                 |                          | or its         | at the deadline  |
// |             |                 |                          | deadline       |                  |
//
// Mutexes: the channel's wakeMutex (`audioEnded`, `cancelled`, `guardReleased`, for the worker's
// and the guard's waits), the slot's mutex, bestMutex (`best`, `decoding`) and deliverMutex
// (`quiet`, and every handler call). No thread holds two of them at once. Flags: `audioEnded` (main
// to worker), `cancelled` (main to worker and guard) and `quiet` (set once the outcome has been
// delivered or the task cancelled: no handler call follows, and the task's drop waits for it). The
// worker frees its decoder only after `quiet`; a loader that outlives the worker frees its decoder
// with the slot.
//
// The guard is started with the first decoding, before the end of the audio: a decoder call may
// still be under way when the audio ends (the final pass of a long utterance that settled in the
// quiet, on a busy machine), and the guard must not wait for the worker to come back from it.
//
// A thread that cannot be started is the recogniser's failure, reported through the handler like
// any other: the worker's from the task's constructor, the loader's by the worker. A guard that
// cannot be started is tried again while decoding goes on; the session's own wait for the final
// result bounds the run meanwhile. Memory that runs out in the loader or the worker ends the
// recognition with an error in the same way; no exception leaves a thread body.
#include "offline_recognizer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "pocketsphinx/resampler.h"
#include "sample_ring.h"
#include "written_form.h"

namespace tavrel::transcriber::linux_backend {

// The first channel of every buffer at the capture rate, and the flags that pass between the
// three threads that touch a request: the audio thread pushes samples, the main thread ends the
// audio, the worker takes it all in.
struct RequestChannel {
  // The worker empties the ring every few milliseconds, also while its decoder is still loading
  // and between slices of decoding, so this only has to bridge a worker that the system does not
  // schedule: about ten seconds at 48 kHz.
  static constexpr std::size_t kRingSamples = std::size_t{1} << 19;

  SampleRing<float> ring{kRingSamples};
  std::atomic<double> sampleRate{0.0};
  std::atomic<std::uint64_t> droppedSamples{0};
  std::atomic<bool> audioEnded{false};
  // When the audio was ended, on the steady clock; written before `audioEnded` is set.
  std::atomic<std::chrono::steady_clock::rep> audioEndedAt{0};
  // Wakes the worker early for the end of audio and for cancel.
  std::mutex wakeMutex;
  std::condition_variable wake;
};

std::thread startSystemThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

namespace {

// How often the worker looks for new audio when nothing wakes it: a tap buffer of 1024 frames lasts
// 21 ms at 48 kHz, so the worker never lags the capture by more than about a buffer.
constexpr auto kPollPeriod = std::chrono::milliseconds(10);
// Audio is decoded in slices of a tenth of a second at the capture rate, and cancel is looked at
// between slices, so a backlog left by the model load never holds a cancel up.
constexpr double kSliceSeconds = 0.1;

constexpr const char* kCouldNotStart = "The speech recogniser could not start: ";
constexpr const char* kDecodingFailed = "The speech recogniser failed while decoding";

std::string outOfMemory() {
  return std::generic_category().message(ENOMEM);
}

// Starts a thread through `startThread`; on failure leaves the system's reason for it in *error
// and returns an empty thread.
std::thread tryStart(const ThreadStarter& startThread, std::function<void()> body,
                     std::string* error) {
  try {
    return startThread(std::move(body));
  } catch (const std::system_error& e) {
    *error = kCouldNotStart + e.code().message();
  } catch (const std::bad_alloc&) {
    *error = kCouldNotStart + outOfMemory();
  }
  return {};
}

// The host receives the decoder's words in their written form ("go to cue 12"), partials and
// final alike.
class TextResult final : public platform::RecognitionResult {
 public:
  TextResult(const std::string& words, bool isFinal)
      : transcript_(writtenForm(words)), final_(isFinal) {}
  std::string bestTranscriptionFormattedString() const override { return transcript_; }
  bool isFinal() const override { return final_; }

 private:
  std::string transcript_;
  bool final_;
};

// The decoder on its way from the loader thread to the worker.
struct LoadSlot {
  std::mutex mutex;
  std::unique_ptr<UtteranceDecoder> decoder;
  std::string error;
  bool done = false;
};

// Loading takes the longest of anything a run does, so it gets a thread of its own: the worker
// keeps emptying the ring meanwhile and leaves at once on cancel.
// The loader holds only the slot; if the worker has gone by the time it finishes, the decoder is
// released with the slot. A loader that cannot be started, or whose load runs out of memory,
// leaves its failure in the slot, for the worker to report.
void startLoading(const std::shared_ptr<LoadSlot>& slot, const DecoderLoader& loader,
                  const ThreadStarter& startThread) {
  std::string startError;
  std::thread thread = tryStart(
      startThread,
      [slot, loader] {
        std::string error;
        // Made beforehand: once memory has run out there may be none for the text.
        std::string noMemory = kCouldNotStart + outOfMemory();
        std::unique_ptr<UtteranceDecoder> decoder;
        try {
          decoder = loader ? loader(&error) : nullptr;
        } catch (const std::bad_alloc&) {
          decoder.reset();
          error = std::move(noMemory);
        }
        std::lock_guard lock(slot->mutex);
        slot->decoder = std::move(decoder);
        slot->error = std::move(error);
        slot->done = true;
      },
      &startError);
  if (thread.joinable()) {
    thread.detach();
    return;
  }
  std::lock_guard lock(slot->mutex);
  slot->error = std::move(startError);
  slot->done = true;
}

}  // namespace

BufferRecognitionRequest::BufferRecognitionRequest()
    : channel_(std::make_shared<RequestChannel>()) {}

void BufferRecognitionRequest::appendAudioPCMBuffer(const platform::PcmBuffer& buffer) {
  RequestChannel& channel = *channel_;
  const float* const* data = buffer.floatChannelData();
  const std::uint32_t frames = buffer.frameLength();
  if (!data || !data[0] || frames == 0) return;
  // A buffer that does not give its rate is taken to be at the decoder's own rate.
  const double rate = buffer.sampleRate();
  channel.sampleRate.store(rate > 0 ? rate : kDecoderSampleRate, std::memory_order_relaxed);
  const std::size_t taken = channel.ring.push(data[0], frames);
  if (taken < frames) {
    channel.droppedSamples.fetch_add(frames - taken, std::memory_order_relaxed);
  }
}

void BufferRecognitionRequest::endAudio() {
  RequestChannel& channel = *channel_;
  {
    std::lock_guard lock(channel.wakeMutex);
    channel.audioEndedAt.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                               std::memory_order_relaxed);
    channel.audioEnded.store(true, std::memory_order_release);
  }
  channel.wake.notify_all();
}

// The task's state, shared by the task, its worker thread and the guard of the final result. The
// members under "worker only" are touched by the worker thread alone.
struct WorkerRecognitionTask::Shared {
  std::shared_ptr<RequestChannel> channel;
  bool reportPartialResults = false;
  platform::RecognitionResultHandler handler;
  std::shared_ptr<LoadSlot> load = std::make_shared<LoadSlot>();
  std::chrono::milliseconds finalBudget{kFinalResultBudget};
  ThreadStarter startThread;
  std::atomic<bool> cancelled{false};

  // Every handler call happens under deliverMutex, and `quiet` is set under it: once it is set,
  // no call is under way and none follows. The outcome (final or error) and cancel set it.
  std::mutex deliverMutex;
  std::condition_variable quietChanged;
  bool quiet = false;

  // The best hypothesis so far, for a final result that cannot wait for the decoder, and the
  // worker's word to the guard that it has stopped decoding.
  std::mutex bestMutex;
  std::condition_variable decodingOver;
  std::string best;
  bool decoding = true;
  std::thread finalGuard;
  bool guardReleased = false;  // under the channel's wakeMutex: the worker has stopped

  // Worker only.
  std::unique_ptr<UtteranceDecoder> decoder;
  std::unique_ptr<SphinxResampler> resampler;
  std::vector<float> pending;  // captured, not yet decoded
  std::vector<std::int16_t> converted;
  std::array<float, 4096> scratch{};
  std::string reported;

  // Calls the handler unless the task is quiet; an outcome makes it quiet. False when refused.
  bool deliver(std::shared_ptr<platform::RecognitionResult> result,
               std::shared_ptr<platform::Error> error, bool outcome) {
    std::lock_guard lock(deliverMutex);
    if (quiet || cancelled.load(std::memory_order_acquire)) return false;
    if (handler) handler(result, error);
    if (outcome) {
      quiet = true;
      quietChanged.notify_all();
    }
    return true;
  }
  void fail(std::string description,
            platform::ErrorReason reason = platform::ErrorReason::unspecified) {
    deliver(nullptr, std::make_shared<platform::DescribedError>(std::move(description), reason),
            true);
  }
  // The decoder refused audio or the end of the utterance: `what` says which, unless it found its
  // models damaged, which leaves recognition unavailable (no description, as for a load).
  void failDecoding(std::string what) {
    if (decoder->modelsDamaged()) {
      fail(std::string(), platform::ErrorReason::recognizerUnavailable);
    } else {
      fail(std::move(what));
    }
  }
  // Memory ran out while decoding. Should there be none left for the error either, the session's
  // own limits end the run.
  void failOutOfMemory() {
    try {
      fail(std::string(kDecodingFailed) + ": " + outOfMemory());
    } catch (const std::bad_alloc&) {
    }
  }
  void deliverFinal(std::string transcript) {
    deliver(std::make_shared<TextResult>(std::move(transcript), true), nullptr, true);
  }
  bool outcomeDelivered() {
    std::lock_guard lock(deliverMutex);
    return quiet;
  }
  void markQuiet() {
    {
      std::lock_guard lock(deliverMutex);
      quiet = true;
    }
    quietChanged.notify_all();
  }
  void waitUntilQuiet() {
    std::unique_lock lock(deliverMutex);
    quietChanged.wait(lock, [this] { return quiet; });
  }

  // The worker's steps. run returns the decoder, if one was loaded, so that it is released only
  // after the worker has stopped calling the handler: freeing the models takes tens of
  // milliseconds.
  std::unique_ptr<UtteranceDecoder> run();
  bool stopping() const { return cancelled.load(std::memory_order_acquire); }
  void drain();
  bool takeDecoder();
  bool decodePending();
  void reportProgress();
  void finishUtterance();
  void waitForAudio(bool ended);
  void startFinalGuard();
  void stopFinalGuard();
};

// Moves what the ring holds to the worker's own growing buffer, so that the ring never fills while
// the worker is busy, however long the load or a backlog of decoding takes.
void WorkerRecognitionTask::Shared::drain() {
  for (std::size_t n; (n = channel->ring.pop(scratch.data(), scratch.size())) > 0;) {
    pending.insert(pending.end(), scratch.begin(), scratch.begin() + static_cast<long>(n));
  }
}

// Takes the decoder over once its load is done and opens the utterance. False when the run is
// over (the failure has been reported); true also while the load goes on.
bool WorkerRecognitionTask::Shared::takeDecoder() {
  std::unique_lock lock(load->mutex);
  if (!load->done) return true;
  decoder = std::move(load->decoder);
  std::string error = std::move(load->error);
  lock.unlock();
  if (!decoder) {
    // A load that failed without a description of its own reads as the recogniser being
    // unavailable.
    const platform::ErrorReason reason = error.empty()
                                             ? platform::ErrorReason::recognizerUnavailable
                                             : platform::ErrorReason::unspecified;
    fail(std::move(error), reason);
    return false;
  }
  if (!decoder->startUtterance()) {
    fail("The speech recogniser could not start listening");
    return false;
  }
  return true;
}

// Decodes what has been captured, a slice at a time, taking in new audio and reporting progress
// between slices. False
// when the run is over: cancelled, failed, or the final result already given.
bool WorkerRecognitionTask::Shared::decodePending() {
  if (pending.empty()) return true;
  if (!resampler) {
    std::string error;
    resampler =
        SphinxResampler::create(channel->sampleRate.load(std::memory_order_relaxed), &error);
    if (!resampler) {
      fail(std::move(error));
      return false;
    }
  }
  const auto slice =
      static_cast<std::size_t>(std::max(1.0, kSliceSeconds * resampler->inputRate()));
  std::size_t used = 0;
  bool ok = true;
  while (used < pending.size() && !stopping()) {
    const std::size_t n = std::min(slice, pending.size() - used);
    converted.clear();
    resampler->process(pending.data() + used, n, &converted);
    if (!converted.empty() && !decoder->processRaw(converted.data(), converted.size())) {
      failDecoding(kDecodingFailed);
      ok = false;
      break;
    }
    used += n;
    drain();
    reportProgress();
    // A backlog at the end of the audio is what the guard of the final result watches.
    if (channel->audioEnded.load(std::memory_order_acquire)) {
      startFinalGuard();
      if (outcomeDelivered()) return false;
    }
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
  return ok && !stopping();
}

// The best hypothesis so far: kept for the guard, and reported when it has changed.
void WorkerRecognitionTask::Shared::reportProgress() {
  std::string hypothesis = decoder->hypothesis();
  {
    std::lock_guard lock(bestMutex);
    best = hypothesis;
  }
  if (reportPartialResults && !hypothesis.empty() && hypothesis != reported) {
    reported = hypothesis;
    deliver(std::make_shared<TextResult>(std::move(hypothesis), false), nullptr, false);
  }
}

// All audio is in: the decoder finishes the utterance, and its result is the final one unless
// the guard has given one already.
void WorkerRecognitionTask::Shared::finishUtterance() {
  if (resampler) {
    converted.clear();
    resampler->flush(&converted);
    if (!converted.empty()) decoder->processRaw(converted.data(), converted.size());
  }
  if (!decoder->endUtterance()) {
    failDecoding("The speech recogniser failed to finish the utterance");
    return;
  }
  // An empty final must mean that nothing was said, never that its copy could not be made.
  std::string final = decoder->hypothesis();
  if (decoder->failed()) {
    failOutOfMemory();
    return;
  }
  deliverFinal(std::move(final));
}

void WorkerRecognitionTask::Shared::waitForAudio(bool ended) {
  RequestChannel& input = *channel;
  std::unique_lock lock(input.wakeMutex);
  input.wake.wait_for(lock, kPollPeriod, [&] {
    return stopping() || (!ended && input.audioEnded.load(std::memory_order_acquire));
  });
}

// A guard waits for the end of the audio, and from then on for the worker to finish; at the end
// of the budget it gives the best hypothesis so far as the final result. With nothing heard yet it
// gives none, and the session's own wait for the final result decides.
void WorkerRecognitionTask::Shared::startFinalGuard() {
  if (finalGuard.joinable()) return;
  std::string notStarted;
  finalGuard = tryStart(
      startThread,
      [this] {
        RequestChannel& input = *channel;
        {
          std::unique_lock wait(input.wakeMutex);
          input.wake.wait(wait, [&] {
            return input.audioEnded.load(std::memory_order_acquire) || stopping() || guardReleased;
          });
        }
        if (!input.audioEnded.load(std::memory_order_acquire)) return;
        using Clock = std::chrono::steady_clock;
        const Clock::rep endedAt = input.audioEndedAt.load(std::memory_order_relaxed);
        const Clock::time_point deadline =
            (endedAt != 0 ? Clock::time_point(Clock::duration(endedAt)) : Clock::now()) +
            finalBudget;
        std::unique_lock lock(bestMutex);
        if (decodingOver.wait_until(lock, deadline, [this] { return !decoding; })) return;
        try {
          std::string transcript = best;
          lock.unlock();
          if (!transcript.empty()) deliverFinal(std::move(transcript));
        } catch (const std::bad_alloc&) {
          // No final from the guard; the session's own wait for it decides.
        }
      },
      &notStarted);
}

void WorkerRecognitionTask::Shared::stopFinalGuard() {
  {
    std::lock_guard lock(bestMutex);
    decoding = false;
  }
  decodingOver.notify_all();
  {
    std::lock_guard lock(channel->wakeMutex);
    guardReleased = true;
  }
  channel->wake.notify_all();
  if (finalGuard.joinable()) finalGuard.join();
}

std::unique_ptr<UtteranceDecoder> WorkerRecognitionTask::Shared::run() {
  RequestChannel& input = *channel;
  while (!stopping()) {
    // The end flag is read before the ring is emptied: audio appended before the end is then in.
    const bool ended = input.audioEnded.load(std::memory_order_acquire);
    drain();
    if (ended) startFinalGuard();
    if (!decoder && !takeDecoder()) break;
    if (decoder) {
      startFinalGuard();
      if (!decodePending()) break;
      if (ended && pending.empty()) {
        finishUtterance();
        break;
      }
    }
    waitForAudio(ended);
  }
  stopFinalGuard();
  return std::move(decoder);
}

WorkerRecognitionTask::WorkerRecognitionTask(std::shared_ptr<RequestChannel> channel,
                                             bool reportPartialResults, const DecoderLoader& loader,
                                             platform::RecognitionResultHandler handler,
                                             std::chrono::milliseconds finalBudget,
                                             const ThreadStarter& startThread)
    : shared_(std::make_shared<Shared>()) {
  shared_->channel = std::move(channel);
  shared_->reportPartialResults = reportPartialResults;
  shared_->handler = std::move(handler);
  shared_->finalBudget = finalBudget;
  shared_->startThread = startThread;
  // The worker first: without it nothing could take a decoder in, so none is loaded.
  std::string error;
  std::thread worker = tryStart(
      startThread,
      [shared = shared_] {
        std::unique_ptr<UtteranceDecoder> used;
        try {
          used = shared->run();
        } catch (const std::bad_alloc&) {
          shared->stopFinalGuard();
          shared->failOutOfMemory();
        }
        shared->markQuiet();
      },
      &error);
  if (!worker.joinable()) {
    try {
      shared_->fail(std::move(error));
    } catch (const std::bad_alloc&) {
      // No memory for the error either: the session's own limits end the run.
    }
    return;
  }
  worker.detach();
  startLoading(shared_->load, loader, startThread);
}

WorkerRecognitionTask::~WorkerRecognitionTask() {
  cancel();
  shared_->waitUntilQuiet();
}

void WorkerRecognitionTask::cancel() {
  RequestChannel& channel = *shared_->channel;
  {
    std::lock_guard lock(channel.wakeMutex);
    shared_->cancelled.store(true, std::memory_order_release);
  }
  channel.wake.notify_all();
  // Waits for a handler call under way; none follows.
  shared_->markQuiet();
}

std::shared_ptr<platform::RecognitionTask> OfflineSpeechRecognizer::recognitionTaskWithRequest(
    std::shared_ptr<platform::AudioBufferRecognitionRequest> request,
    platform::RecognitionResultHandler resultHandler) {
  // Requests come from OfflineSpeechFramework alone; the cast throws std::bad_cast for another
  // kind rather than recognising audio that never arrives.
  const auto& ours = dynamic_cast<const BufferRecognitionRequest&>(*request);
  return std::make_shared<WorkerRecognitionTask>(ours.channel(), ours.reportsPartialResults(),
                                                 loader_, std::move(resultHandler), finalBudget_,
                                                 startThread_);
}

std::shared_ptr<platform::SpeechRecognizer> OfflineSpeechFramework::makeRecognizer(
    const std::string& localeIdentifier) {
  const bool english =
      localeIdentifier.rfind("en", 0) == 0 &&
      (localeIdentifier.size() == 2 || localeIdentifier[2] == '_' || localeIdentifier[2] == '-');
  if (!english || !modelsReadable_ || !modelsReadable_()) return nullptr;
  return std::make_shared<OfflineSpeechRecognizer>(loader_);
}

std::shared_ptr<platform::AudioBufferRecognitionRequest>
OfflineSpeechFramework::makeAudioBufferRecognitionRequest() {
  return std::make_shared<BufferRecognitionRequest>();
}

platform::ErrorReason OfflineSpeechFramework::recognitionUnavailableReason() const {
  return platform::ErrorReason::recognizerUnavailable;
}

}  // namespace tavrel::transcriber::linux_backend
