#include "sim_platform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tavrel::sim {

namespace tp = transcriber::platform;

// Rounds to the nearest microsecond instead of truncating, so a decimal that binary cannot hold
// exactly still lands on its instant: 0.1 s gives 100000.
Micros toMicros(double seconds) {
  return static_cast<Micros>(std::llround(seconds * 1e6));
}
double toSeconds(Micros micros) {
  return static_cast<double>(micros) / 1e6;
}

// ---------------------------------------------------------------------------------------------

void CallLog::add(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// Returns a copy made under the lock, so a test can walk it while other threads go on adding.
std::vector<std::string> CallLog::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Leaves locking to indexOf; taking the non-recursive mutex here as well would deadlock.
bool CallLog::contains(const std::string& call) const {
  return indexOf(call) >= 0;
}

long CallLog::indexOf(const std::string& call) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    if (calls_[i] == call) return static_cast<long>(i);
  }
  return -1;
}

// Matches whole entries, so arguments must be spelled out: "exit:0" counts, "exit" does not.
long CallLog::count(const std::string& call) const {
  std::lock_guard lock(mutex_);
  long n = 0;
  for (const auto& c : calls_) n += c == call ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------------------------

void SimMainLoop::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    posts_.push_back(std::move(work));
  }
  // Notifies after the lock is released, so the woken loop can take the mutex at once.
  posted_.notify_one();
}

void SimMainLoop::schedule(Micros due, Scheduled item) {
  std::lock_guard lock(mutex_);
  // The sequence number breaks ties between equal due times: keys (500000, 3) and (500000, 4) run
  // in that order.
  agenda_.emplace(std::make_pair(due, sequence_++), std::move(item));
}

std::shared_ptr<tp::Timer> SimMainLoop::scheduledTimer(double intervalSeconds, bool repeats,
                                                       std::function<void()> block) {
  // std::to_string prints six decimals, so half a second is logged as "scheduledTimer:0.500000
  // once".
  log_.add(std::string("scheduledTimer:") + std::to_string(intervalSeconds) +
           (repeats ? " repeats" : " once"));
  auto timer = std::make_shared<SimTimer>();
  const Micros interval = toMicros(intervalSeconds);
  // The caller and the agenda entry share the timer object, which is how a later invalidate()
  // reaches an entry already queued.
  schedule(clock_.micros() + interval, Scheduled{std::move(block), timer, interval, repeats});
  return timer;
}

void SimMainLoop::at(double seconds, std::function<void()> event) {
  // A time already past is raised to now, so the clock never runs backwards: at(1.0) called at 2.0
  // s runs at 2.0 s. The null timer means the event cannot be cancelled.
  schedule(std::max(toMicros(seconds), clock_.micros()), Scheduled{std::move(event), nullptr});
}

std::size_t SimMainLoop::liveTimers() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // An invalidated timer stays in the agenda until its entry comes up, so validity is checked here
  // and not just presence.
  for (const auto& [key, item] : agenda_) n += item.timer && item.timer->valid ? 1 : 0;
  return n;
}

// The after-step hook also runs when the step ended in ProcessExit, so what the last step wrote is
// still seen. Other exceptions pass through to the caller of run().
bool SimMainLoop::runStep(const std::function<void()>& step) {
  try {
    step();
  } catch (const ProcessExit& e) {
    exitStatus_ = e.status;
    exitMicros_ = clock_.micros();
  }
  if (afterStep_) afterStep_();
  return !exited();
}

bool SimMainLoop::runOnePost() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    if (posts_.empty()) return false;
    // The work is moved out and run after the lock is released, because it may itself post or
    // schedule.
    work = std::move(posts_.front());
    posts_.pop_front();
  }
  runStep(work);
  return true;
}

void SimMainLoop::run() {
  // Real time that real threads get before the next scheduled step; the same for every step, so
  // a thread that posts without pause (an audio thread full of voice) cannot hold virtual time.
  std::optional<std::chrono::steady_clock::time_point> stepDeadline;
  while (!exited()) {
    if (runOnePost()) continue;
    std::unique_lock lock(mutex_);
    if (realWait_.count() > 0) {
      // Give real threads (the stop watcher) a chance to post before virtual time moves on; with
      // nothing scheduled at all, wait for them as a real main loop would.
      if (agenda_.empty()) {
        posted_.wait(lock, [this] { return !posts_.empty(); });
        continue;
      }
      if (!stepDeadline) stepDeadline = std::chrono::steady_clock::now() + realWait_;
      if (posted_.wait_until(lock, *stepDeadline, [this] { return !posts_.empty(); })) continue;
    }
    stepDeadline.reset();
    if (agenda_.empty()) return;
    auto first = agenda_.begin();
    const Micros due = first->first.first;
    if (due > horizon_) return;
    Scheduled item = std::move(first->second);
    agenda_.erase(first);
    lock.unlock();

    if (item.timer && !item.timer->valid) continue;
    clock_.set(due);
    if (item.timer && item.repeats) schedule(due + item.interval, item);
    runStep(item.block);
  }
}

// ---------------------------------------------------------------------------------------------

SimBackgroundQueue::~SimBackgroundQueue() {
  // Destroying a joinable std::thread terminates the process, so each worker is waited for; work
  // that never returns would block here.
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void SimBackgroundQueue::async(std::function<void()> work) {
  // Items may overlap and finish in any order. The vector has no lock, so calls to async must not
  // overlap each other.
  workers_.emplace_back(std::move(work));
}

// ---------------------------------------------------------------------------------------------

tp::OperatingSystemVersion SimSystem::operatingSystemVersion() {
  return version;
}

void SimSystem::exitProcess(int status) {
  log_.add("exit:" + std::to_string(status));
  if (realExit) {
    // std::_Exit is not required to flush standard streams, so buffered output is written first.
    std::fflush(stdout);
    // The stop watcher may still be blocked on standard input: end without running destructors
    // that would wait for it.
    std::_Exit(status);
  }
  // Unwinds to runStep, so code after the call does not run. The call must come from a main-loop
  // step, since that is where the exception is caught.
  throw ProcessExit{status};
}

// ---------------------------------------------------------------------------------------------

void SimPermissions::requestSpeechRecognitionAuthorization(
    std::function<void(tp::SpeechAuthorizationStatus)> handler) {
  log_.add("requestAuthorization");
  // With no arrival time the handler is dropped and never called; only the log shows the request.
  if (!speech.at) return;
  // The answer is copied now, so changing the script later does not affect this request. The time
  // is absolute: the default 0.0 means the current instant, but still through the agenda and never
  // inside this call.
  loop_.at(*speech.at, [handler = std::move(handler), answer = speech.answer] { handler(answer); });
}

tp::CaptureAuthorizationStatus SimPermissions::microphoneAuthorizationStatus() {
  log_.add("authorizationStatusForMediaType:audio");
  return microphoneStatus;
}

void SimPermissions::requestMicrophoneAccess(std::function<void(bool granted)> handler) {
  log_.add("requestAccessForMediaType:audio");
  // Follows the same rule as the speech prompt: no time means no answer, otherwise the reply comes
  // through the agenda.
  if (!microphoneAccess.at) return;
  loop_.at(*microphoneAccess.at,
           [handler = std::move(handler), answer = microphoneAccess.answer] { handler(answer); });
}

// ---------------------------------------------------------------------------------------------

SimBuffer::SimBuffer(std::vector<std::vector<float>> channels, bool floatData)
    : channels_(std::move(channels)),
      frames_(channels_.empty() ? 0 : static_cast<std::uint32_t>(channels_[0].size())),
      floatData_(floatData) {
  // These point into the channel vectors' own storage, so they must be rebuilt whenever channels_
  // is replaced.
  for (const auto& channel : channels_) pointers_.push_back(channel.data());
}

// Delegates so that the pointers refer to this object's arrays; a memberwise copy would keep
// pointing into the other buffer. The frame count is copied afterwards because setFrameLength may
// have changed it.
SimBuffer::SimBuffer(const SimBuffer& other) : SimBuffer(other.channels_, other.floatData_) {
  frames_ = other.frames_;
}

SimBuffer& SimBuffer::operator=(const SimBuffer& other) {
  if (this != &other) {
    channels_ = other.channels_;
    frames_ = other.frames_;
    floatData_ = other.floatData_;
    pointers_.clear();
    for (const auto& channel : channels_) pointers_.push_back(channel.data());
  }
  return *this;
}

const float* const* SimBuffer::floatChannelData() const {
  // Null stands for a buffer without float samples and also for one with no channels.
  return floatData_ && !pointers_.empty() ? pointers_.data() : nullptr;
}

SimBuffer SimBuffer::constant(float value, std::uint32_t frames, std::uint32_t channels) {
  return SimBuffer(std::vector<std::vector<float>>(channels, std::vector<float>(frames, value)));
}

// ---------------------------------------------------------------------------------------------

SimConverter::SimConverter(double inputRate, double outputRate, std::uint32_t outputChannels,
                           bool passesThrough)
    : inputRate_(inputRate),
      outputRate_(outputRate),
      outputChannels_(outputChannels),
      passesThrough_(passesThrough),
      samples_(outputChannels, std::vector<float>(kCapacityFrames)) {
  for (const auto& channel : samples_) pointers_.push_back(channel.data());
}

const tp::PcmBuffer* SimConverter::convert(const tp::PcmBuffer& input) {
  // Runs on the audio thread: writes into the storage made up front, allocates nothing.
  converted.fetch_add(1, std::memory_order_relaxed);
  // Returns the caller's own buffer, which therefore lives only as long as the caller keeps it.
  if (passesThrough_) return &input;
  const float* const* channels = input.floatChannelData();
  const std::uint32_t inFrames = input.frameLength();
  if (channels == nullptr || channels[0] == nullptr) return nullptr;
  // 1024 frames from 48000 to 16000 Hz come to 341.33, rounded to 341. Empty input gives 0 frames,
  // so the loop below never evaluates inFrames - 1, which would wrap.
  const auto outFrames =
      static_cast<std::uint32_t>(std::llround(inFrames * outputRate_ / inputRate_));
  // Refuses output larger than the preallocated storage: 16384 frames from 8000 to 16000 Hz would
  // need 32768.
  if (outFrames > kCapacityFrames) return nullptr;
  for (std::uint32_t c = 0; c < outputChannels_; ++c) {
    for (std::uint32_t i = 0; i < outFrames; ++i) {
      // Going from 24000 to 48000 Hz, output frame 3 maps to 1.5 and takes input frame 1. The
      // clamp keeps the index inside the input, and each output channel gets the same samples from
      // input channel 0.
      const auto from = static_cast<std::uint32_t>(i * inputRate_ / outputRate_);
      samples_[c][i] = channels[0][std::min(from, inFrames - 1)];
    }
  }
  // The result is a view over samples_, valid until the next convert call overwrites it or the
  // converter is destroyed.
  output_.emplace(pointers_.data(), outFrames, outputChannels_, outputRate_);
  return &*output_;
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<tp::AudioFormat> SimInputNode::inputFormatForBus(std::uint32_t bus) {
  audio_.log.add("inputFormatForBus:" + std::to_string(bus));
  // A configuration change may come from another thread, as the engine's notification does.
  std::lock_guard lock(audio_.tapMutex);
  audio_.lastFormat = std::make_shared<SimFormat>(audio_.sampleRate, audio_.channelCount);
  return audio_.lastFormat;
}

bool SimInputNode::installTapOnBus(std::uint32_t bus, std::uint32_t bufferSize,
                                   std::shared_ptr<tp::AudioFormat> format, tp::TapBlock block,
                                   std::shared_ptr<tp::Error>* outError) {
  audio_.log.add("installTapOnBus:" + std::to_string(bus) +
                 " bufferSize:" + std::to_string(bufferSize));
  // The real framework raises on a second tap, and on a format other than the node's own: from
  // the session either is a fault of its own, so they stay loud here.
  if (audio_.tapsInstalled.load() > 0) throw std::logic_error("a tap is already installed");
  if (format != audio_.lastFormat) throw std::logic_error("tap format is not the node's format");
  if (audio_.installFailure) {
    if (outError) *outError = std::make_shared<tp::DescribedError>(*audio_.installFailure);
    return false;
  }
  // The tap and its format change under one lock, so a feeding thread never sees one without the
  // other.
  std::lock_guard lock(audio_.tapMutex);
  audio_.tap = std::move(block);
  audio_.tapFormat = std::move(format);
  audio_.tapsInstalled.fetch_add(1);
  return true;
}

void SimInputNode::removeTapOnBus(std::uint32_t bus) {
  audio_.log.add("removeTapOnBus:" + std::to_string(bus));
  if (audio_.tapsInstalled.load() == 0) throw std::logic_error("no tap to remove");
  // deliver() holds this lock while the tap runs, so removal waits for a running tap to finish.
  // For the same reason it must not be called from inside the tap.
  std::lock_guard lock(audio_.tapMutex);
  audio_.tap = nullptr;
  audio_.tapsInstalled.fetch_sub(1);
}

SimEngine::SimEngine(SimAudio& audio) : audio_(audio), input_(audio), live_(audio.liveEngines) {
  live_->fetch_add(1);
}

SimEngine::~SimEngine() {
  live_->fetch_sub(1);
}

tp::AudioInputNode& SimEngine::inputNode() {
  return input_;
}

bool SimEngine::prepare(std::shared_ptr<tp::Error>* outError) {
  audio_.log.add("engine.prepare");
  // The exchange empties the setting before acting on it, which makes the change happen once. It
  // is applied ahead of the failure check, so a test can script both for one prepare.
  if (const auto change = std::exchange(audio_.changesDuringPrepare, std::nullopt)) {
    audio_.changeConfiguration(change->sampleRate, change->channelCount);
  }
  if (audio_.prepareFailure) {
    if (outError) *outError = std::make_shared<tp::DescribedError>(*audio_.prepareFailure);
    return false;
  }
  return true;
}

bool SimEngine::startAndReturnError(std::shared_ptr<tp::Error>* outError) {
  audio_.log.add("engine.startAndReturnError");
  if (audio_.startFailure) {
    if (outError) {
      *outError =
          std::make_shared<tp::DescribedError>(*audio_.startFailure, audio_.startFailureReason);
    }
    return false;
  }
  audio_.running.store(true);
  // Runs after running is set, so the change stops a started engine: the call returns true
  // although isRunning() is already false.
  if (const auto change = std::exchange(audio_.changesRightAfterStart, std::nullopt)) {
    audio_.changeConfiguration(change->sampleRate, change->channelCount);
  }
  return true;
}

bool SimEngine::isRunning() {
  return audio_.running.load();
}

void SimEngine::stop() {
  audio_.log.add("engine.stop");
  if (const auto& race = audio_.stopsByItselfDuringStop) {
    // Must come before running is cleared, because stopByItself reports only for a running engine.
    audio_.stopByItself(race->reason, race->description);
  }
  audio_.running.store(false);
  // The stop removes the engine's configuration-change observer along with the handler.
  std::lock_guard lock(audio_.tapMutex);
  // Cleared under the lock that is held while the handler runs, so no report can arrive once
  // stop() has returned.
  audio_.captureStopped = nullptr;
}

void SimEngine::setCaptureStoppedHandler(tp::CaptureStoppedHandler handler) {
  audio_.log.add("engine.setCaptureStoppedHandler");
  std::lock_guard lock(audio_.tapMutex);
  audio_.captureStopped = std::move(handler);
  // Rearms reporting: each handler set gets at most one stop report.
  audio_.captureStopReported = false;
}

std::unique_ptr<tp::AudioEngine> SimAudio::makeAudioEngine() {
  log.add("engine.init");
  ++enginesMade;
  if (onMakeEngine) onMakeEngine();
  return std::make_unique<SimEngine>(*this);
}

namespace {
std::string formatText(double rate, std::uint32_t channels) {
  return std::to_string(std::llround(rate)) + " Hz " + std::to_string(channels) + " ch";
}
}  // namespace

std::unique_ptr<tp::AudioConverter> SimAudio::makeConverter(const tp::AudioFormat& input,
                                                            double rate, std::uint32_t channels,
                                                            std::shared_ptr<tp::Error>* outError) {
  log.add("converter.init:" + formatText(input.sampleRate(), input.channelCount()) + " to " +
          formatText(rate, channels));
  if (converterFailure) {
    if (outError) *outError = std::make_shared<tp::DescribedError>(*converterFailure);
    return nullptr;
  }
  auto converter =
      std::make_unique<SimConverter>(input.sampleRate(), rate, channels, convertersPassThrough);
  // Kept as a bare pointer, so it must not be read once the caller has destroyed the converter.
  converters.push_back(converter.get());
  return converter;
}

bool SimAudio::deliver(const tp::PcmBuffer& buffer) {
  std::lock_guard lock(tapMutex);
  if (!tap || !running.load()) return false;
  const auto* owned = dynamic_cast<const SimBuffer*>(&buffer);
  // Wraps the same samples without copying; the wrapper is on the stack, so the tap must not keep
  // a reference to it. The rate comes from the installed format, even if sampleRate has changed
  // since.
  const SimFormattedBuffer inTapFormat(buffer.floatChannelData(), buffer.frameLength(),
                                       owned ? owned->channelCount() : tapFormat->channelCount(),
                                       tapFormat->sampleRate());
  tap(inTapFormat);
  return true;
}

bool SimAudio::changeConfiguration(double newSampleRate, std::uint32_t newChannelCount) {
  log.add("configurationChange:" + formatText(newSampleRate, newChannelCount));
  std::lock_guard lock(tapMutex);
  sampleRate = newSampleRate;
  channelCount = newChannelCount;
  running.store(false);
  // The new format and the stopped state stay in force even when there is nobody to tell or a stop
  // was already reported.
  if (!captureStopped || captureStopReported) return false;
  captureStopReported = true;
  // The handler runs with tapMutex held, so it must not call back into stop(), removeTapOnBus() or
  // other methods that take the lock.
  captureStopped(std::make_shared<tp::DescribedError>(
      "AVAudioEngineConfigurationChangeNotification", tp::ErrorReason::deviceChanged));
  return true;
}

bool SimAudio::stopByItself(tp::ErrorReason reason, const std::string& description) {
  std::lock_guard lock(tapMutex);
  // Checked before anything changes: with no handler set, or a stop already reported, the engine
  // keeps running, unlike in changeConfiguration.
  if (!running.load() || !captureStopped || captureStopReported) return false;
  running.store(false);
  captureStopReported = true;
  captureStopped(std::make_shared<tp::DescribedError>(description, reason));
  return true;
}

// ---------------------------------------------------------------------------------------------

void SimRequest::setShouldReportPartialResults(bool value) {
  speech_.log.add(std::string("request.setShouldReportPartialResults:") +
                  (value ? "true" : "false"));
}

void SimRequest::setRequiresOnDeviceRecognition(bool value) {
  speech_.log.add(std::string("request.setRequiresOnDeviceRecognition:") +
                  (value ? "true" : "false"));
}

void SimRequest::appendAudioPCMBuffer(const tp::PcmBuffer& buffer) {
  // Runs on the audio thread: counts and compares only, so that it allocates nothing.
  appended.fetch_add(1, std::memory_order_relaxed);
  // With the rule lifted, the first rate is not recorded either.
  if (!speech_.oneChannelAtOneRate) return;
  const auto* formatted = dynamic_cast<const SimFormattedBuffer*>(&buffer);
  const std::uint32_t channels = formatted ? formatted->channelCount() : 1;
  const double rate = buffer.sampleRate();
  double first = 0.0;
  // Zero means no rate seen yet. The first exchange stores the rate; later ones fail and load the
  // stored rate into first, so 48000 followed by 44100 is refused. The else branch keeps a buffer
  // wrong in both ways from counting twice.
  if (rate > 0 && !firstRate_.compare_exchange_strong(first, rate) && first != rate) {
    refused.fetch_add(1);
  } else if (channels != 1) {
    refused.fetch_add(1);
  }
}

bool SimRequest::requiresOneChannelAtOneRate() const {
  return speech_.oneChannelAtOneRate;
}

void SimRequest::endAudio() {
  speech_.log.add("request.endAudio");
  endAudioCalls.fetch_add(1);
  // Called last, so a script sees the count already raised and may deliver a result before
  // endAudio returns.
  if (speech_.onEndAudio) speech_.onEndAudio();
}

void SimTask::cancel() {
  log_.add("task.cancel");
  // Only sets the flag; the result handler stays in place, so a test can still deliver a late
  // result after a cancel.
  cancelled = true;
}

bool SimRecognizer::isAvailable() {
  speech_.log.add("recognizer.isAvailable");
  return speech_.available;
}

bool SimRecognizer::supportsOnDeviceRecognition() {
  speech_.log.add("recognizer.supportsOnDeviceRecognition");
  return speech_.onDeviceSupported;
}

std::shared_ptr<tp::RecognitionTask> SimRecognizer::recognitionTaskWithRequest(
    std::shared_ptr<tp::AudioBufferRecognitionRequest> request,
    tp::RecognitionResultHandler handler) {
  speech_.log.add("recognitionTaskWithRequest");
  // A request of another type becomes null here, which turns off the refused-audio check in
  // deliver().
  speech_.taskRequest = std::dynamic_pointer_cast<SimRequest>(request);
  // Replaces the handler of an earlier task, so results go to the newest task only.
  speech_.handler = std::move(handler);
  speech_.task = std::make_shared<SimTask>(speech_.log);
  return speech_.task;
}

std::shared_ptr<tp::SpeechRecognizer> SimSpeech::makeRecognizer(
    const std::string& localeIdentifier) {
  log.add("initWithLocale:" + localeIdentifier);
  if (!recognizerExists) return nullptr;
  return std::make_shared<SimRecognizer>(*this);
}

std::shared_ptr<tp::AudioBufferRecognitionRequest> SimSpeech::makeAudioBufferRecognitionRequest() {
  log.add("request.init");
  // The id is the size before the push, so ids run 0, 1, 2 and match positions in requests. The
  // vector keeps each request alive for its counters to be read later.
  requests.push_back(std::make_shared<SimRequest>(*this, static_cast<int>(requests.size())));
  return requests.back();
}

tp::ErrorReason SimSpeech::recognitionUnavailableReason() const {
  return unavailableReason;
}

// Text and error are independent: both, either or neither may be given, and an absent one reaches
// the handler as null. The handler is kept after a final result or an error, so further calls
// still reach it.
void SimSpeech::deliver(std::optional<std::string> text, bool isFinal,
                        std::optional<std::string> error, tp::ErrorReason reason) {
  if (!handler) return;
  if (taskRequest && taskRequest->refused.load() > 0) return;
  std::shared_ptr<tp::RecognitionResult> result;
  if (text) result = std::make_shared<SimRecognitionResult>(*text, isFinal);
  std::shared_ptr<tp::Error> failure;
  if (error) failure = std::make_shared<tp::DescribedError>(*error, reason);
  handler(std::move(result), std::move(failure));
}

// ---------------------------------------------------------------------------------------------

tp::Platform SimPlatform::platform() {
  // The result refers to the members of this SimPlatform, which must outlive whatever uses it.
  return tp::Platform{mainLoop, background, clock, system, permissions, audio, speech};
}

}  // namespace tavrel::sim
