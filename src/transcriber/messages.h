// The failure texts the transcriber writes in "error" Events. Hosts match on them: keep them
// byte for byte. Backends report a reason and the platform's own description (platform::Error);
// which text the host sees is decided here alone.
#pragma once

#include <string>

#include "platform.h"

namespace tavrel::transcriber::messages {

inline constexpr const char* kSpeechPermissionNotGranted =
    "Speech recognition permission was not granted";
inline constexpr const char* kMicrophonePermissionNotGranted =
    "Microphone permission was not granted";
// The recogniser is absent or unavailable: the system's (macOS), or its models (Linux).
inline constexpr const char* kRecognitionUnavailableMacOS =
    "macOS speech recognition is unavailable";
inline constexpr const char* kRecognitionUnavailable = "Speech recognition is unavailable";
inline constexpr const char* kNoMicrophoneInput = "No microphone input is available";
// Followed by the platform's description of the failure.
inline constexpr const char* kCouldNotStartMicrophonePrefix = "Could not start microphone: ";
inline constexpr const char* kRecognitionTimedOut = "Speech recognition timed out";
inline constexpr const char* kNoSpeechDetected = "No speech was detected";
// Capture that stopped by itself while listening; the prefixes are followed by the platform's
// description.
inline constexpr const char* kLostSoundServerPrefix = "Lost the connection to the sound server: ";
inline constexpr const char* kMicrophoneRemoved = "The microphone was removed";
inline constexpr const char* kMicrophoneStoppedPrefix = "The microphone stopped: ";
inline constexpr const char* kMicrophoneChanged = "The microphone was changed";
// The process could not get the memory or a thread that the run needed, wherever that happened.
// An array, so that the last resort can build its line at compile time.
inline constexpr char kNotEnoughMemory[] = "Not enough memory is available";

// The text for an error that ends the run, by its reason; a null error counts as unspecified
// with an empty description.
inline std::string textFor(const platform::Error* error) {
  using platform::ErrorReason;
  const ErrorReason reason = error ? error->reason() : ErrorReason::unspecified;
  auto description = [error] { return error ? error->localizedDescription() : std::string(); };
  switch (reason) {
    case ErrorReason::recognizerUnavailable:
      return kRecognitionUnavailable;
    case ErrorReason::systemRecognizerUnavailable:
      return kRecognitionUnavailableMacOS;
    case ErrorReason::serverLost:
      return kLostSoundServerPrefix + description();
    case ErrorReason::deviceRemoved:
      return kMicrophoneRemoved;
    case ErrorReason::streamFailed:
      return kMicrophoneStoppedPrefix + description();
    case ErrorReason::deviceChanged:
      return kMicrophoneChanged;
    case ErrorReason::unspecified:
    case ErrorReason::serverUnreachable:
    case ErrorReason::deviceUnavailable:
      break;
  }
  return description();
}

// The recogniser is absent or not available now, for the reason the platform gives.
inline std::string recognitionUnavailable(platform::ErrorReason reason) {
  return reason == platform::ErrorReason::systemRecognizerUnavailable ? kRecognitionUnavailableMacOS
                                                                      : kRecognitionUnavailable;
}

// Capture could not start: whatever the reason, the platform's description follows the prefix.
inline std::string couldNotStartMicrophone(const platform::Error* error) {
  return kCouldNotStartMicrophonePrefix + (error ? error->localizedDescription() : std::string());
}

// Capture stopped by itself while listening. A stop that names no reason of its own counts as
// a failed stream.
inline std::string captureStopped(const platform::Error* error) {
  if (!error || error->reason() == platform::ErrorReason::unspecified) {
    return kMicrophoneStoppedPrefix + (error ? error->localizedDescription() : std::string());
  }
  return textFor(error);
}

}  // namespace tavrel::transcriber::messages
