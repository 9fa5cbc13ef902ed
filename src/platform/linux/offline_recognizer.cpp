#include "offline_recognizer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "sphinx_resampler.h"

namespace tavrel::transcriber::linux_backend {
namespace {

// How often the worker looks for new audio when nothing wakes it: a tap buffer of 1024 frames lasts
// 21 ms at 48 kHz, so the worker never lags the capture by more than about a buffer.
constexpr auto kPollPeriod = std::chrono::milliseconds(10);
// Audio is decoded in slices of a tenth of a second at the capture rate, and cancel is looked at
// between slices, so a backlog left by the model load never holds a cancel up.
constexpr double kSliceSeconds = 0.1;

class TextError final : public platform::Error {
 public:
  explicit TextError(std::string description,
                     platform::ErrorReason reason = platform::ErrorReason::unspecified)
      : reason_(reason), description_(std::move(description)) {}
  platform::ErrorReason reason() const override { return reason_; }
  std::string localizedDescription() const override { return description_; }

 private:
  platform::ErrorReason reason_;
  std::string description_;
};

class TextResult final : public platform::RecognitionResult {
 public:
  TextResult(std::string transcript, bool isFinal)
      : transcript_(std::move(transcript)), final_(isFinal) {}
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
// released with the slot.
std::shared_ptr<LoadSlot> startLoading(const DecoderLoader& loader) {
  auto slot = std::make_shared<LoadSlot>();
  std::thread([slot, loader] {
    std::string error;
    std::unique_ptr<UtteranceDecoder> decoder = loader ? loader(&error) : nullptr;
    std::lock_guard lock(slot->mutex);
    slot->decoder = std::move(decoder);
    slot->error = std::move(error);
    slot->done = true;
  }).detach();
  return slot;
}

}  // namespace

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
    channel.audioEnded.store(true, std::memory_order_release);
  }
  channel.wake.notify_all();
}

struct WorkerRecognitionTask::Shared {
  std::shared_ptr<RequestChannel> channel;
  bool reportPartialResults;
  platform::RecognitionResultHandler handler;
  std::shared_ptr<LoadSlot> load;
  std::atomic<bool> cancelled{false};

  void deliver(std::shared_ptr<platform::RecognitionResult> result,
               std::shared_ptr<platform::Error> error) {
    if (!cancelled.load(std::memory_order_acquire) && handler) handler(result, error);
  }
  void fail(std::string description,
            platform::ErrorReason reason = platform::ErrorReason::unspecified) {
    deliver(nullptr, std::make_shared<TextError>(std::move(description), reason));
  }
  // Returns the decoder, if one was loaded, so that it is released only after the worker has said
  // that it calls the handler no more: freeing the models takes tens of milliseconds.
  std::unique_ptr<UtteranceDecoder> run();
  void markQuiet() {
    {
      std::lock_guard lock(quietMutex);
      quiet = true;
    }
    quietChanged.notify_all();
  }
  void waitUntilQuiet() {
    std::unique_lock lock(quietMutex);
    quietChanged.wait(lock, [this] { return quiet; });
  }

  std::mutex quietMutex;
  std::condition_variable quietChanged;
  bool quiet = false;
};

std::unique_ptr<UtteranceDecoder> WorkerRecognitionTask::Shared::run() {
  RequestChannel& input = *channel;
  std::unique_ptr<UtteranceDecoder> decoder;
  std::unique_ptr<SphinxResampler> resampler;
  std::vector<float> pending;  // captured, not yet decoded
  std::vector<std::int16_t> converted;
  std::array<float, 4096> scratch{};
  std::string reported;
  // Moves what the ring holds to the worker's own growing buffer, so that the ring never fills
  // while the worker is busy, however long the load or a backlog of decoding takes.
  auto drain = [&] {
    for (std::size_t n; (n = input.ring.pop(scratch.data(), scratch.size())) > 0;) {
      pending.insert(pending.end(), scratch.begin(), scratch.begin() + static_cast<long>(n));
    }
  };

  while (!cancelled.load(std::memory_order_acquire)) {
    // The end flag is read before the ring is emptied: audio appended before the end is then in.
    const bool ended = input.audioEnded.load(std::memory_order_acquire);
    drain();

    if (!decoder) {
      std::unique_lock lock(load->mutex);
      if (load->done) {
        decoder = std::move(load->decoder);
        std::string error = std::move(load->error);
        lock.unlock();
        if (!decoder) {
          fail(error, error.empty() ? platform::ErrorReason::recognizerUnavailable
                                    : platform::ErrorReason::unspecified);
          return decoder;
        }
        if (!decoder->startUtterance()) {
          fail("The speech recogniser could not start listening");
          return decoder;
        }
      }
    }

    if (decoder) {
      std::size_t used = 0;
      if (!pending.empty() && !resampler) {
        std::string error;
        resampler =
            SphinxResampler::create(input.sampleRate.load(std::memory_order_relaxed), &error);
        if (!resampler) {
          fail(std::move(error));
          return decoder;
        }
      }
      const auto slice = static_cast<std::size_t>(
          std::max(1.0, kSliceSeconds * (resampler ? resampler->inputRate() : kDecoderSampleRate)));
      while (used < pending.size() && !cancelled.load(std::memory_order_acquire)) {
        const std::size_t n = std::min(slice, pending.size() - used);
        converted.clear();
        resampler->process(pending.data() + used, n, &converted);
        if (!converted.empty() && !decoder->processRaw(converted.data(), converted.size())) {
          fail("The speech recogniser failed while decoding");
          return decoder;
        }
        used += n;
        drain();
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));

      if (used > 0 && reportPartialResults) {
        std::string hypothesis = decoder->hypothesis();
        if (!hypothesis.empty() && hypothesis != reported) {
          reported = hypothesis;
          deliver(std::make_shared<TextResult>(std::move(hypothesis), false), nullptr);
        }
      }
      if (ended && pending.empty() && !cancelled.load(std::memory_order_acquire)) {
        if (resampler) {
          converted.clear();
          resampler->flush(&converted);
          if (!converted.empty()) decoder->processRaw(converted.data(), converted.size());
        }
        if (!decoder->endUtterance()) {
          fail("The speech recogniser failed to finish the utterance");
          return decoder;
        }
        deliver(std::make_shared<TextResult>(decoder->hypothesis(), true), nullptr);
        return decoder;
      }
    }

    std::unique_lock lock(input.wakeMutex);
    input.wake.wait_for(lock, kPollPeriod, [&] {
      return cancelled.load(std::memory_order_acquire) ||
             (!ended && input.audioEnded.load(std::memory_order_acquire));
    });
  }
  return decoder;
}

WorkerRecognitionTask::WorkerRecognitionTask(std::shared_ptr<RequestChannel> channel,
                                             bool reportPartialResults, const DecoderLoader& loader,
                                             platform::RecognitionResultHandler handler)
    : shared_(std::make_shared<Shared>()) {
  shared_->channel = std::move(channel);
  shared_->reportPartialResults = reportPartialResults;
  shared_->handler = std::move(handler);
  shared_->load = startLoading(loader);
  std::thread([shared = shared_] {
    std::unique_ptr<UtteranceDecoder> used = shared->run();
    shared->markQuiet();
  }).detach();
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
}

std::shared_ptr<platform::RecognitionTask> OfflineSpeechRecognizer::recognitionTaskWithRequest(
    std::shared_ptr<platform::AudioBufferRecognitionRequest> request,
    platform::RecognitionResultHandler resultHandler) {
  auto ours = std::dynamic_pointer_cast<BufferRecognitionRequest>(request);
  if (!ours) ours = std::make_shared<BufferRecognitionRequest>();
  return std::make_shared<WorkerRecognitionTask>(ours->channel(), ours->reportsPartialResults(),
                                                 loader_, std::move(resultHandler));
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
