// The failure texts the transcriber writes in "error" Events. Hosts match on them: keep them
// byte for byte.
#pragma once

namespace transcriber::messages {

inline constexpr const char* kSpeechPermissionNotGranted =
    "Speech recognition permission was not granted";
inline constexpr const char* kMicrophonePermissionNotGranted =
    "Microphone permission was not granted";
// The recogniser is absent or unavailable; the backend picks the text that fits its platform.
inline constexpr const char* kRecognitionUnavailableMacOS =
    "macOS speech recognition is unavailable";
inline constexpr const char* kRecognitionUnavailable = "Speech recognition is unavailable";
inline constexpr const char* kNoMicrophoneInput = "No microphone input is available";
// Followed by the platform's description of the failure.
inline constexpr const char* kCouldNotStartMicrophonePrefix = "Could not start microphone: ";
inline constexpr const char* kRecognitionTimedOut = "Speech recognition timed out";
inline constexpr const char* kNoSpeechDetected = "No speech was detected";

}  // namespace transcriber::messages
