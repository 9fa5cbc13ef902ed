// The audio files of voice enrolment: 16 kHz mono 16-bit, the decoder's own format. Recordings are
// written as WAV for the user alone; files to decode are read as WAV, or as raw little-endian
// samples when their name ends in ".raw".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::transcriber::linux_backend {

// Writes the samples as 16 kHz mono 16-bit WAV to a file that only the user may read, in one step:
// a partial file beside it is renamed over the name at the end, and removed on any failure.
// Returns false with the system's description of the failure in *error.
bool writeEnrolmentWav(const std::string& path, const std::vector<std::int16_t>& audio,
                       std::string* error);

// The 16 kHz mono 16-bit samples of a WAV or raw file; empty with *error set when it is not that
// or cannot be read (*error stays empty for a file of that format without samples).
std::vector<std::int16_t> readEnrolmentAudio(const std::string& path, std::string* error);

}  // namespace tavrel::transcriber::linux_backend
