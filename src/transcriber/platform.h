// The narrow platform layer that the speech session runs on.
//
// Each interface mirrors, call for call, one framework object the session relies on: the speech
// recogniser and its buffer request and task, the audio engine with its input node and tap, the two
// permission prompts, and the general facilities (main queue, timers, clock, OS version, process
// exit, background worker). A backend is a thin adapter over the real calls; every decision about
// when to call what lives in the core.
//
// Threading contract, shared by every backend:
// - MainLoop::async may be called from any thread; everything else is called on the main thread,
//   except AudioBufferRecognitionRequest::appendAudioPCMBuffer, which the tap calls on the audio
//   thread.
// - Callbacks handed to the platform (permission answers, result handler, tap block, capture
//   stopped handler) may run on any thread; the core only posts from them.
// - Timer blocks and posted work run on the main thread, one at a time, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tavrel::transcriber::platform {

// ---------------------------------------------------------------------------------------------
// General facilities

// A timer scheduled on the main loop. Dropping the handle does not cancel it: the main loop keeps
// a scheduled timer until it fires (one-shot) or is invalidated.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
};

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Hands work to the main queue; callable from any thread, never runs the work inline.
  virtual void async(std::function<void()> work) = 0;
  // Schedules a timer on the main loop; its first firing comes one interval from now.
  virtual std::shared_ptr<Timer> scheduledTimer(double intervalSeconds, bool repeats,
                                                std::function<void()> block) = 0;
  // Runs the main loop. It keeps running while nothing is scheduled; on a real platform it never
  // returns (the process ends inside System::exitProcess).
  virtual void run() = 0;
};

// The shared background queue of user-initiated priority.
class BackgroundQueue {
 public:
  virtual ~BackgroundQueue() = default;
  virtual void async(std::function<void()> work) = 0;
};

// Seconds on a monotonic clock. Only differences between readings carry meaning.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;
};

struct OperatingSystemVersion {
  long majorVersion = 0;
  long minorVersion = 0;
  long patchVersion = 0;
};

class System {
 public:
  virtual ~System() = default;
  virtual OperatingSystemVersion operatingSystemVersion() = 0;
  // Flushes the buffered standard output and ends the process with the status. Never returns on a
  // real platform; the simulator unwinds back to its main loop instead.
  virtual void exitProcess(int status) = 0;
};

// What kind of failure an Error reports. The backend names the reason and passes the platform's
// own description along; the core alone turns the two into the text the host sees (messages.h).
enum class ErrorReason {
  // The platform's description is the whole message (a recogniser's own error, say).
  unspecified,
  // Speech recognition: the recogniser's models are missing or cannot be read (Linux).
  recognizerUnavailable,
  // Speech recognition: the system has no recogniser for the locale, or it is not available now
  // (macOS).
  systemRecognizerUnavailable,
  // Capture could not start: no sound server could be reached.
  serverUnreachable,
  // Capture could not start: the input device is not there, or not in the shape asked for.
  deviceUnavailable,
  // Capture stopped by itself: the connection to the sound server was lost.
  serverLost,
  // Capture stopped by itself: the device being recorded was removed.
  deviceRemoved,
  // Capture stopped by itself: the recording stream failed.
  streamFailed,
  // Capture stopped by itself: the input device's configuration changed (macOS).
  deviceChanged,
};

// An error as the platform reports it: a reason and the platform's own description.
class Error {
 public:
  virtual ~Error() = default;
  virtual ErrorReason reason() const { return ErrorReason::unspecified; }
  virtual std::string localizedDescription() const = 0;
};

// An error that carries its reason and description as plain values: what a backend (or the
// simulator) reports when the platform hands it no error object of its own.
class DescribedError final : public Error {
 public:
  explicit DescribedError(std::string description, ErrorReason reason = ErrorReason::unspecified)
      : reason_(reason), description_(std::move(description)) {}
  ErrorReason reason() const override { return reason_; }
  std::string localizedDescription() const override { return description_; }

 private:
  ErrorReason reason_;
  std::string description_;
};

// ---------------------------------------------------------------------------------------------
// Permissions

// Speech-recognition authorisation status: 0 not determined, 1 denied, 2 restricted, 3 authorised.
using SpeechAuthorizationStatus = long;
inline constexpr SpeechAuthorizationStatus kSpeechNotDetermined = 0;
inline constexpr SpeechAuthorizationStatus kSpeechDenied = 1;
inline constexpr SpeechAuthorizationStatus kSpeechRestricted = 2;
inline constexpr SpeechAuthorizationStatus kSpeechAuthorized = 3;

// Microphone (capture device) authorisation status: 0 not determined, 1 restricted, 2 denied,
// 3 authorised.
using CaptureAuthorizationStatus = long;
inline constexpr CaptureAuthorizationStatus kCaptureNotDetermined = 0;
inline constexpr CaptureAuthorizationStatus kCaptureRestricted = 1;
inline constexpr CaptureAuthorizationStatus kCaptureDenied = 2;
inline constexpr CaptureAuthorizationStatus kCaptureAuthorized = 3;

class Permissions {
 public:
  virtual ~Permissions() = default;
  // The recogniser's requestAuthorization:. The handler runs once, on any thread.
  virtual void requestSpeechRecognitionAuthorization(
      std::function<void(SpeechAuthorizationStatus)> handler) = 0;
  // The capture device's authorizationStatusForMediaType: for audio.
  virtual CaptureAuthorizationStatus microphoneAuthorizationStatus() = 0;
  // The capture device's requestAccessForMediaType:completionHandler: for audio. The handler runs
  // once, on any thread, with the granted flag.
  virtual void requestMicrophoneAccess(std::function<void(bool granted)> handler) = 0;
};

// ---------------------------------------------------------------------------------------------
// Audio capture

// One captured buffer of PCM audio, as the tap hands it over. Valid only during the tap call.
class PcmBuffer {
 public:
  virtual ~PcmBuffer() = default;
  // One sample array per channel, or nullptr when the buffer does not hold float samples.
  virtual const float* const* floatChannelData() const = 0;
  virtual std::uint32_t frameLength() const = 0;
  // The sample rate of the buffer's format, in Hz; 0 when the buffer does not say. Only a
  // recogniser that converts the audio itself reads it.
  virtual double sampleRate() const { return 0.0; }
};

// The input node's hardware format for a bus. Passed back to installTapOnBus unchanged.
class AudioFormat {
 public:
  virtual ~AudioFormat() = default;
  virtual double sampleRate() const = 0;
  virtual std::uint32_t channelCount() const = 0;
};

// Converts captured buffers to the one format a recogniser takes: AVAudioConverter from the
// input's format to deinterleaved samples of the same sample type at another rate or channel
// count. Made on the main thread before its tap is installed; used by that tap alone.
class AudioConverter {
 public:
  virtual ~AudioConverter() = default;
  // Runs on the audio thread. The converted audio, valid until the next call; nullptr when the
  // buffer could not be converted. The request may keep what it is handed for as long as it
  // likes, so a converter whose output the request holds on to makes a new one per buffer.
  virtual const PcmBuffer* convert(const PcmBuffer& input) = 0;
};

// The tap block: runs on the audio thread once per captured buffer. The time stamp the platform
// passes alongside is not used and not carried through.
using TapBlock = std::function<void(const PcmBuffer& buffer)>;

class AudioInputNode {
 public:
  virtual ~AudioInputNode() = default;
  // The format of the hardware the node records, as it is now: after a change of the input's
  // configuration, the new one. No channels or no sample rate: there is no input.
  virtual std::shared_ptr<AudioFormat> inputFormatForBus(std::uint32_t bus) = 0;
  // Installs the tap. When the platform refuses it (for instance because the format no longer
  // matches the hardware) returns false, stores the error in *outError and installs nothing.
  virtual bool installTapOnBus(std::uint32_t bus, std::uint32_t bufferSize,
                               std::shared_ptr<AudioFormat> format, TapBlock block,
                               std::shared_ptr<Error>* outError) = 0;
  virtual void removeTapOnBus(std::uint32_t bus) = 0;
};

// Told that capture stopped by itself (the server, the device or the stream went away), with
// why. Runs at most once per engine, on any thread; the core only posts from it.
using CaptureStoppedHandler = std::function<void(std::shared_ptr<Error> error)>;

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  virtual AudioInputNode& inputNode() = 0;
  // Readies the engine for starting. On failure returns false and stores the error in *outError.
  virtual bool prepare(std::shared_ptr<Error>* outError) = 0;
  // Starts capture. On failure returns false and stores the error in *outError.
  virtual bool startAndReturnError(std::shared_ptr<Error>* outError) = 0;
  virtual bool isRunning() = 0;
  // Stops capture, whether it runs or stopped by itself, and drops the capture-stopped handler:
  // nothing that happens to the device afterwards calls it.
  virtual void stop() = 0;
  // The handler for capture that stops by itself while the engine runs. A stop the core asks
  // for (stop) never calls it. Set before the engine starts; the engine keeps the last one.
  virtual void setCaptureStoppedHandler(CaptureStoppedHandler handler) = 0;
};

class AudioFramework {
 public:
  virtual ~AudioFramework() = default;
  virtual std::unique_ptr<AudioEngine> makeAudioEngine() = 0;
  // AVAudioConverter's initFromFormat:toFormat:, from the input's format to its sample type at
  // `sampleRate` with `channelCount` channels. On refusal returns nullptr and stores the error in
  // *outError. A backend whose recogniser takes every buffer as it comes is never asked.
  virtual std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& input, double sampleRate,
                                                        std::uint32_t channelCount,
                                                        std::shared_ptr<Error>* outError) {
    (void)input, (void)sampleRate, (void)channelCount;
    if (outError) {
      *outError = std::make_shared<DescribedError>("audio conversion is not available",
                                                   ErrorReason::deviceUnavailable);
    }
    return nullptr;
  }
};

// ---------------------------------------------------------------------------------------------
// Speech recognition

class RecognitionResult {
 public:
  virtual ~RecognitionResult() = default;
  // bestTranscription.formattedString
  virtual std::string bestTranscriptionFormattedString() const = 0;
  virtual bool isFinal() const = 0;
};

// Runs zero or more times, on any thread; either pointer may be null.
using RecognitionResultHandler =
    std::function<void(std::shared_ptr<RecognitionResult> result, std::shared_ptr<Error> error)>;

class AudioBufferRecognitionRequest {
 public:
  virtual ~AudioBufferRecognitionRequest() = default;
  virtual void setShouldReportPartialResults(bool value) = 0;
  virtual void setRequiresOnDeviceRecognition(bool value) = 0;
  // Called on the audio thread from the tap. Must not block on the recogniser.
  virtual void appendAudioPCMBuffer(const PcmBuffer& buffer) = 0;
  virtual void endAudio() = 0;
  // Whether the audio appended must keep one format for the whole request: one channel, at one
  // sample rate. The system recogniser recognises nothing, silently, from buffers of several
  // channels or of a rate that changed; a recogniser that converts each buffer itself (it reads
  // PcmBuffer::sampleRate) takes them as they come.
  virtual bool requiresOneChannelAtOneRate() const { return false; }
};

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  virtual void cancel() = 0;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool isAvailable() = 0;
  virtual bool supportsOnDeviceRecognition() = 0;
  virtual std::shared_ptr<RecognitionTask> recognitionTaskWithRequest(
      std::shared_ptr<AudioBufferRecognitionRequest> request,
      RecognitionResultHandler resultHandler) = 0;
};

class SpeechFramework {
 public:
  virtual ~SpeechFramework() = default;
  // initWithLocale: with a locale made from the identifier; nullptr when the platform refuses.
  virtual std::shared_ptr<SpeechRecognizer> makeRecognizer(const std::string& localeIdentifier) = 0;
  virtual std::shared_ptr<AudioBufferRecognitionRequest> makeAudioBufferRecognitionRequest() = 0;
  // Why a recogniser is absent or unavailable on this platform; the core turns the reason into
  // its text.
  virtual ErrorReason recognitionUnavailableReason() const = 0;
};

// ---------------------------------------------------------------------------------------------

// Everything the transcriber needs from its platform. The backend owns the pieces and outlives
// the session.
struct Platform {
  MainLoop& mainLoop;
  BackgroundQueue& backgroundQueue;
  Clock& clock;
  System& system;
  Permissions& permissions;
  AudioFramework& audio;
  SpeechFramework& speech;
};

}  // namespace tavrel::transcriber::platform
