// A deterministic simulation of the transcriber's platform.
//
// Time is virtual, counted in whole microseconds, and moves only when the main loop has nothing
// left to run: then it jumps to the next timer or scripted event. Posted work runs one item at a
// time in the order posted; timers and scripted events due at the same instant run in the order
// they were scheduled. Every platform call the session makes is written to a call log, so tests
// can check what was called and in which order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

namespace tavrel::sim {

using Micros = std::int64_t;
Micros toMicros(double seconds);
double toSeconds(Micros micros);

// Thrown by the simulated exitProcess; the main loop catches it and stops, as the process would.
struct ProcessExit {
  int status;
};

class SimClock final : public transcriber::platform::Clock {
 public:
  double now() override { return toSeconds(micros_.load()); }
  Micros micros() const { return micros_.load(); }
  void set(Micros micros) { micros_.store(micros); }

 private:
  std::atomic<Micros> micros_{0};
};

// Every platform call, in order.
class CallLog {
 public:
  void add(std::string call);
  long count(const std::string& call) const;
  std::vector<std::string> calls() const;
  bool contains(const std::string& call) const;
  // Index of the first entry equal to `call`, or -1.
  long indexOf(const std::string& call) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class SimTimer final : public transcriber::platform::Timer {
 public:
  void invalidate() override { valid = false; }
  bool valid = true;
};

class SimMainLoop final : public transcriber::platform::MainLoop {
 public:
  SimMainLoop(SimClock& clock, CallLog& log) : clock_(clock), log_(log) {}

  void async(std::function<void()> work) override;
  std::shared_ptr<transcriber::platform::Timer> scheduledTimer(
      double intervalSeconds, bool repeats, std::function<void()> block) override;
  void run() override;

  // Scripted outside events, run on the main thread at a virtual instant. They stand for the
  // platform's own threads: what they do should be what the platform would do there.
  void at(double seconds, std::function<void()> event);

  // The loop stops when the process exits, when nothing is left to run, or before the clock
  // would pass the horizon.
  void setHorizon(double seconds) { horizon_ = toMicros(seconds); }
  // When set, an idle loop waits this long in real time for posts from other threads before it
  // moves virtual time on (for runs fed by a real stop watcher).
  void setRealTimeWaitPerStep(std::chrono::microseconds wait) { realWait_ = wait; }

  // Runs on the main thread after every post, timer or scripted event (the event capture reads
  // what the step wrote, stamped with the step's virtual time).
  void setAfterEachStep(std::function<void()> hook) { afterStep_ = std::move(hook); }

  double currentTime() const { return toSeconds(clock_.micros()); }
  bool exited() const { return exitStatus_.has_value(); }
  std::optional<int> exitStatus() const { return exitStatus_; }
  double exitTime() const { return toSeconds(exitMicros_); }
  std::size_t liveTimers() const;

 private:
  struct Scheduled {
    std::function<void()> block;
    std::shared_ptr<SimTimer> timer;  // null for scripted events
    Micros interval = 0;
    bool repeats = false;
  };
  bool runOnePost();
  // Runs one step; false when the process exited inside it.
  bool runStep(const std::function<void()>& step);
  void schedule(Micros due, Scheduled item);

  SimClock& clock_;
  CallLog& log_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> posts_;
  std::multimap<std::pair<Micros, std::uint64_t>, Scheduled> agenda_;
  std::uint64_t sequence_ = 0;
  Micros horizon_ = toMicros(120.0);
  std::chrono::microseconds realWait_{0};
  std::function<void()> afterStep_;
  std::optional<int> exitStatus_;
  Micros exitMicros_ = 0;
};

// Runs each work item on a real thread of its own, as a shared background queue would.
class SimBackgroundQueue final : public transcriber::platform::BackgroundQueue {
 public:
  ~SimBackgroundQueue() override;
  void async(std::function<void()> work) override;

 private:
  std::vector<std::thread> workers_;
};

class SimSystem final : public transcriber::platform::System {
 public:
  explicit SimSystem(CallLog& log) : log_(log) {}
  transcriber::platform::OperatingSystemVersion operatingSystemVersion() override;
  void exitProcess(int status) override;

  transcriber::platform::OperatingSystemVersion version{14, 0, 0};
  // In a whole-process run, exitProcess really ends the process.
  bool realExit = false;

 private:
  CallLog& log_;
};

// A permission answer: when it arrives (virtual seconds), or never.
template <typename Answer>
struct Scripted {
  Answer answer{};
  std::optional<double> at;  // nullopt: the prompt stays open for ever
};

class SimPermissions final : public transcriber::platform::Permissions {
 public:
  SimPermissions(SimMainLoop& loop, CallLog& log) : loop_(loop), log_(log) {}
  void requestSpeechRecognitionAuthorization(
      std::function<void(transcriber::platform::SpeechAuthorizationStatus)> handler) override;
  transcriber::platform::CaptureAuthorizationStatus microphoneAuthorizationStatus() override;
  void requestMicrophoneAccess(std::function<void(bool granted)> handler) override;

  Scripted<transcriber::platform::SpeechAuthorizationStatus> speech{
      transcriber::platform::kSpeechAuthorized, 0.0};
  transcriber::platform::CaptureAuthorizationStatus microphoneStatus =
      transcriber::platform::kCaptureAuthorized;
  Scripted<bool> microphoneAccess{true, 0.0};

 private:
  SimMainLoop& loop_;
  CallLog& log_;
};

// A captured buffer made of owned sample arrays; `floatData` false stands for a buffer in another
// sample format.
class SimBuffer final : public transcriber::platform::PcmBuffer {
 public:
  SimBuffer(std::vector<std::vector<float>> channels, bool floatData = true);
  SimBuffer(const SimBuffer& other);
  SimBuffer& operator=(const SimBuffer& other);
  const float* const* floatChannelData() const override;
  std::uint32_t frameLength() const override { return frames_; }
  std::uint32_t channelCount() const { return static_cast<std::uint32_t>(channels_.size()); }
  // Test-only override of the frame count, e.g. 0 with channel data present.
  void setFrameLength(std::uint32_t frames) { frames_ = frames; }

  static SimBuffer constant(float value, std::uint32_t frames = 1024, std::uint32_t channels = 1);
  static SimBuffer quiet(std::uint32_t frames = 1024) { return constant(0.0f, frames); }
  static SimBuffer loud(std::uint32_t frames = 1024) { return constant(0.5f, frames); }

 private:
  std::vector<std::vector<float>> channels_;
  std::vector<const float*> pointers_;
  std::uint32_t frames_;
  bool floatData_;
};

// A buffer in a format: sample arrays it does not own, their channel count and sample rate. The
// tap is handed its buffers in this shape, in the format it was installed with, and a converter
// hands its output over in it.
class SimFormattedBuffer final : public transcriber::platform::PcmBuffer {
 public:
  SimFormattedBuffer(const float* const* channels, std::uint32_t frames, std::uint32_t channelCount,
                     double sampleRate)
      : channels_(channels), frames_(frames), channelCount_(channelCount), rate_(sampleRate) {}
  const float* const* floatChannelData() const override { return channels_; }
  std::uint32_t frameLength() const override { return frames_; }
  double sampleRate() const override { return rate_; }
  std::uint32_t channelCount() const { return channelCount_; }

 private:
  const float* const* channels_;
  std::uint32_t frames_;
  std::uint32_t channelCount_;
  double rate_;
};

// Takes the first channel, resampled by picking the nearest earlier input sample: exact enough
// for the voice checks and format checks the tests make. Its output storage is made up front.
class SimConverter final : public transcriber::platform::AudioConverter {
 public:
  SimConverter(double inputRate, double outputRate, std::uint32_t outputChannels,
               bool passesThrough);
  const transcriber::platform::PcmBuffer* convert(
      const transcriber::platform::PcmBuffer& input) override;

  static constexpr std::uint32_t kCapacityFrames = 16384;
  std::atomic<int> converted{0};

 private:
  double inputRate_;
  double outputRate_;
  std::uint32_t outputChannels_;
  bool passesThrough_;
  std::vector<std::vector<float>> samples_;
  std::vector<const float*> pointers_;
  std::optional<SimFormattedBuffer> output_;
};

class SimFormat final : public transcriber::platform::AudioFormat {
 public:
  SimFormat(double rate, std::uint32_t channels) : rate_(rate), channels_(channels) {}
  double sampleRate() const override { return rate_; }
  std::uint32_t channelCount() const override { return channels_; }

 private:
  double rate_;
  std::uint32_t channels_;
};

class SimAudio;

class SimInputNode final : public transcriber::platform::AudioInputNode {
 public:
  explicit SimInputNode(SimAudio& audio) : audio_(audio) {}
  std::shared_ptr<transcriber::platform::AudioFormat> inputFormatForBus(std::uint32_t bus) override;
  bool installTapOnBus(std::uint32_t bus, std::uint32_t bufferSize,
                       std::shared_ptr<transcriber::platform::AudioFormat> format,
                       transcriber::platform::TapBlock block,
                       std::shared_ptr<transcriber::platform::Error>* outError) override;
  void removeTapOnBus(std::uint32_t bus) override;

 private:
  SimAudio& audio_;
};

class SimEngine final : public transcriber::platform::AudioEngine {
 public:
  explicit SimEngine(SimAudio& audio);
  ~SimEngine() override;
  SimEngine(const SimEngine&) = delete;
  SimEngine& operator=(const SimEngine&) = delete;
  transcriber::platform::AudioInputNode& inputNode() override;
  bool prepare(std::shared_ptr<transcriber::platform::Error>* outError) override;
  bool startAndReturnError(std::shared_ptr<transcriber::platform::Error>* outError) override;
  bool isRunning() override;
  void stop() override;
  void setCaptureStoppedHandler(transcriber::platform::CaptureStoppedHandler handler) override;

 private:
  SimAudio& audio_;
  SimInputNode input_;
  std::shared_ptr<std::atomic<int>> live_;
};

// The audio side: input format, start failures, the installed tap, and feeding buffers into it.
class SimAudio final : public transcriber::platform::AudioFramework {
 public:
  explicit SimAudio(CallLog& callLog) : log(callLog) {}
  std::unique_ptr<transcriber::platform::AudioEngine> makeAudioEngine() override;
  std::unique_ptr<transcriber::platform::AudioConverter> makeConverter(
      const transcriber::platform::AudioFormat& input, double sampleRate,
      std::uint32_t channelCount, std::shared_ptr<transcriber::platform::Error>* outError) override;

  // Runs the tap with the buffer on the calling thread, as the audio thread would; does nothing
  // unless a tap is installed and the engine runs. Returns whether the tap ran. The tap sees the
  // buffer in the format it was installed with: its rate, and the buffer's own channels.
  bool deliver(const transcriber::platform::PcmBuffer& buffer);
  // Capture stops by itself, as a lost server or a removed device would stop it: on the calling
  // thread, the engine stops running and its capture-stopped handler runs, once. Does nothing
  // unless the engine runs. Returns whether the handler ran.
  bool stopByItself(transcriber::platform::ErrorReason reason, const std::string& description);

  // The input's configuration changes, as a headset switching to its hands-free profile or
  // another input chosen in the system's settings changes it: the hardware takes the new rate
  // and channel count (0 channels: no input any more), a running engine stops itself, and the
  // engine's configuration-change handler runs once, on the calling thread, whether the engine
  // runs or not, unless a stop has removed it. Returns whether the handler ran.
  bool changeConfiguration(double newSampleRate, std::uint32_t newChannelCount);

  double sampleRate = 48000.0;
  std::uint32_t channelCount = 1;
  // A change of configuration inside the next engine's prepare, or right after its start has
  // succeeded (inside startAndReturnError, the engine already running). Each happens once.
  struct ConfigurationChange {
    double sampleRate;
    std::uint32_t channelCount;
  };
  std::optional<ConfigurationChange> changesDuringPrepare;
  std::optional<ConfigurationChange> changesRightAfterStart;
  // The description of a converter the platform refuses to make.
  std::optional<std::string> converterFailure;
  // A converter that hands every buffer back as it came: an adapter that forgot to convert.
  bool convertersPassThrough = false;
  std::vector<SimConverter*> converters;  // every converter made, for counting (not owned)
  int enginesMade = 0;
  // Runs on the main thread each time an engine is made.
  std::function<void()> onMakeEngine;
  // The engines made and not yet released; it outlives them all.
  std::shared_ptr<std::atomic<int>> liveEngines = std::make_shared<std::atomic<int>>(0);
  // The descriptions of a refused tap (nothing is installed), a failed prepare, a failed start.
  std::optional<std::string> installFailure;
  std::optional<std::string> prepareFailure;
  std::optional<std::string> startFailure;  // the description of a failed start
  transcriber::platform::ErrorReason startFailureReason =
      transcriber::platform::ErrorReason::unspecified;
  // Capture that stops by itself just as the core stops the engine: the handler runs inside
  // engine.stop, as the engine's own thread would call it in a race with the stop, so that its
  // post reaches the main queue after the core has ended the audio.
  struct StopByItself {
    transcriber::platform::ErrorReason reason;
    std::string description;
  };
  std::optional<StopByItself> stopsByItselfDuringStop;

  CallLog& log;
  std::mutex tapMutex;  // guards the tap between the main thread and a feeding thread
  transcriber::platform::TapBlock tap;
  std::shared_ptr<transcriber::platform::AudioFormat> tapFormat;
  std::shared_ptr<transcriber::platform::AudioFormat> lastFormat;
  std::atomic<bool> running{false};
  std::atomic<int> tapsInstalled{0};
  transcriber::platform::CaptureStoppedHandler captureStopped;  // guarded by tapMutex
  bool captureStopReported = false;                             // guarded by tapMutex
};

class SimRecognitionResult final : public transcriber::platform::RecognitionResult {
 public:
  SimRecognitionResult(std::string text, bool isFinal) : text_(std::move(text)), final_(isFinal) {}
  std::string bestTranscriptionFormattedString() const override { return text_; }
  bool isFinal() const override { return final_; }

 private:
  std::string text_;
  bool final_;
};

class SimSpeech;

class SimRequest final : public transcriber::platform::AudioBufferRecognitionRequest {
 public:
  SimRequest(SimSpeech& speech, int id) : speech_(speech), id_(id) {}
  void setShouldReportPartialResults(bool value) override;
  void setRequiresOnDeviceRecognition(bool value) override;
  void appendAudioPCMBuffer(const transcriber::platform::PcmBuffer& buffer) override;
  void endAudio() override;

  bool requiresOneChannelAtOneRate() const override;

  int id() const { return id_; }
  std::atomic<int> appended{0};
  // Buffers the recogniser could not take: more than one channel, or a sample rate other than
  // that of the first buffer. After one, the task delivers nothing at all, as the system's does.
  std::atomic<int> refused{0};
  std::atomic<int> endAudioCalls{0};

 private:
  SimSpeech& speech_;
  int id_;
  std::atomic<double> firstRate_{0.0};
};

class SimTask final : public transcriber::platform::RecognitionTask {
 public:
  explicit SimTask(CallLog& log) : log_(log) {}
  void cancel() override;
  bool cancelled = false;

 private:
  CallLog& log_;
};

class SimRecognizer final : public transcriber::platform::SpeechRecognizer {
 public:
  explicit SimRecognizer(SimSpeech& speech) : speech_(speech) {}
  bool isAvailable() override;
  bool supportsOnDeviceRecognition() override;
  std::shared_ptr<transcriber::platform::RecognitionTask> recognitionTaskWithRequest(
      std::shared_ptr<transcriber::platform::AudioBufferRecognitionRequest> request,
      transcriber::platform::RecognitionResultHandler resultHandler) override;

 private:
  SimSpeech& speech_;
};

// The recogniser side. Results are delivered by calling `deliver`, from a scripted event or
// another thread, exactly as the platform calls the result handler.
class SimSpeech final : public transcriber::platform::SpeechFramework {
 public:
  explicit SimSpeech(CallLog& callLog) : log(callLog) {}
  std::shared_ptr<transcriber::platform::SpeechRecognizer> makeRecognizer(
      const std::string& localeIdentifier) override;
  std::shared_ptr<transcriber::platform::AudioBufferRecognitionRequest>
  makeAudioBufferRecognitionRequest() override;
  transcriber::platform::ErrorReason recognitionUnavailableReason() const override;

  // Calls the result handler of the running task, if there is one, unless its request was handed
  // audio it could not take: that task stays silent, no result and no error.
  void deliver(
      std::optional<std::string> text, bool isFinal, std::optional<std::string> error,
      transcriber::platform::ErrorReason reason = transcriber::platform::ErrorReason::unspecified);

  bool recognizerExists = true;
  bool available = true;
  // The simulator stands for macOS unless a test says otherwise.
  transcriber::platform::ErrorReason unavailableReason =
      transcriber::platform::ErrorReason::systemRecognizerUnavailable;
  bool onDeviceSupported = true;
  // The system's recogniser takes one channel at one rate only; a test may lift the rule.
  bool oneChannelAtOneRate = true;
  // Runs on the main thread inside the request's endAudio, so a script can answer it.
  std::function<void()> onEndAudio;

  CallLog& log;
  transcriber::platform::RecognitionResultHandler handler;
  std::shared_ptr<SimTask> task;
  std::shared_ptr<SimRequest> taskRequest;  // the request of the running task
  std::vector<std::shared_ptr<SimRequest>> requests;
};

// The whole simulated platform, ready to hand to the session.
struct SimPlatform {
  transcriber::platform::Platform platform();

  SimClock clock;
  CallLog log;
  SimMainLoop mainLoop{clock, log};
  SimBackgroundQueue background;
  SimSystem system{log};
  SimPermissions permissions{mainLoop, log};
  SimAudio audio{log};
  SimSpeech speech{log};
};

}  // namespace tavrel::sim
