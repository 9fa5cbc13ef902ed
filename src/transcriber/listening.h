// How the transcriber and the enrolment recorder listen: the tap they install on the input, the
// poll that checks the voice, and the quiet and the limit that end an utterance, in seconds.
#pragma once

#include <cstdint>

namespace tavrel::transcriber {

inline constexpr std::uint32_t kInputBus = 0;
inline constexpr std::uint32_t kTapBufferFrames = 1024;

inline constexpr double kPollInterval = 0.2;
inline constexpr double kTrailingSilence = 1.25;
inline constexpr double kListeningLimit = 12.0;

}  // namespace tavrel::transcriber
