// An enrolled speaker's voice profile: the acoustic model's Gaussian means moved towards that
// voice, which the enrolment tool estimates from the speaker's recordings. Where it lives, the
// check of its format, and the sealed copy of the checked bytes that the library reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_descriptor.h"

namespace tavrel::transcriber::linux_backend {

// Where the enrolment tool keeps the user's voice profile: $XDG_DATA_HOME/tavrel-speech/
// voice.means, or ~/.local/share/tavrel-speech/voice.means when XDG_DATA_HOME is unset or not an
// absolute path. Empty when neither variable gives an absolute folder.
std::filesystem::path voiceProfilePath();

// A voice profile is used only when it is a regular readable file in the model's format for
// Gaussian means, of exactly the acoustic model's shape, every value finite and its checksum
// right. Anything else is left out, and recognition goes on with the model as it is.
bool voiceProfileUsable(const std::filesystem::path& file);

// A private copy in memory of a usable voice profile, sealed against any change, which the library
// opens by its /proc/self/fd path: it reads exactly the bytes that were checked, whatever happens
// to the file meanwhile. The library opens the profile by path and ends the process on a bad
// checksum, so it is never given the file itself.
class SealedVoiceProfile {
 public:
  // Nothing when the file is not a usable profile or no copy can be made.
  static std::optional<SealedVoiceProfile> of(const std::filesystem::path& file);
  std::string path() const { return fd_.procPath(); }

 private:
  explicit SealedVoiceProfile(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
};

}  // namespace tavrel::transcriber::linux_backend
