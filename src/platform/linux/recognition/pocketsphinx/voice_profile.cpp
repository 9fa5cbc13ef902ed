#include "voice_profile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

namespace tavrel::transcriber::linux_backend {
namespace {

// The shape of a voice profile: the acoustic model's Gaussian means, a codebook of 128 for each of
// its 42 base phones, each Gaussian in three streams of 13 coefficients.
constexpr std::uint32_t kProfileCodebooks = 42;
constexpr std::uint32_t kProfileStreams = 3;
constexpr std::uint32_t kProfileDensities = 128;
constexpr std::uint32_t kProfileStreamSize = 13;
constexpr std::uint32_t kProfileValues =
    kProfileCodebooks * kProfileDensities * kProfileStreams * kProfileStreamSize;
constexpr std::uint32_t kByteOrderMark = 0x11223344;

bool readable(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), R_OK) == 0;
}

// The bytes of a voice profile that passed the check, or nothing.
std::optional<std::vector<char>> readUsableVoiceProfile(const std::filesystem::path& file) {
  // The file: a text header from "s3" to "endhdr" that announces a checksum, then in the machine's
  // byte order (this model's files are little-endian, as is every machine this runs on) the
  // byte-order mark, the codebook, stream and Gaussian counts, the size of each stream, the count
  // of values, the values, and the checksum over everything after the mark. The library ends the
  // whole process on a wrong checksum, and loads finite garbage without complaint, so all of it
  // is checked here first.
  std::error_code ec;
  if (file.empty() || !readable(file)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  constexpr std::uintmax_t kMaxHeader = 1024;
  constexpr std::size_t kWords = 1 + 3 + kProfileStreams + 1 + kProfileValues + 1;
  if (ec || size < 4 * kWords || size > kMaxHeader + 4 * kWords) return std::nullopt;
  std::vector<char> bytes(static_cast<std::size_t>(size));
  std::ifstream in(file, std::ios::binary);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
      in.peek() != std::ifstream::traits_type::eof()) {
    return std::nullopt;  // changed while being read
  }
  const std::string_view text(bytes.data(), std::min<std::size_t>(bytes.size(), kMaxHeader));
  constexpr std::string_view kEnd = "endhdr\n";
  const std::size_t headerEnd = text.find(kEnd);
  if (!text.starts_with("s3\n") || headerEnd == std::string_view::npos) return std::nullopt;
  if (text.substr(0, headerEnd).find("\nchksum0 yes\n") == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t at = headerEnd + kEnd.size();
  if (bytes.size() - at != 4 * kWords) return std::nullopt;
  auto word = [&](std::size_t index) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at + 4 * index, sizeof value);
    return value;
  };
  const std::uint32_t expected[] = {kByteOrderMark,     kProfileCodebooks,  kProfileStreams,
                                    kProfileDensities,  kProfileStreamSize, kProfileStreamSize,
                                    kProfileStreamSize, kProfileValues};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    if (word(i) != expected[i]) return std::nullopt;
  }
  std::uint32_t checksum = 0;
  for (std::size_t i = 1; i + 1 < kWords; ++i) {
    const std::uint32_t w = word(i);
    checksum = ((checksum << 20) | (checksum >> 12)) + w;
    if (i >= std::size(expected)) {
      float value = 0.0f;
      std::memcpy(&value, &w, sizeof value);
      if (!std::isfinite(value)) return std::nullopt;
    }
  }
  if (checksum != word(kWords - 1)) return std::nullopt;
  return bytes;
}

}  // namespace

std::filesystem::path voiceProfilePath() {
  const std::filesystem::path relative = std::filesystem::path("tavrel-speech") / "voice.means";
  if (const char* data = std::getenv("XDG_DATA_HOME");
      data != nullptr && std::filesystem::path(data).is_absolute()) {
    return std::filesystem::path(data) / relative;
  }
  if (const char* home = std::getenv("HOME");
      home != nullptr && std::filesystem::path(home).is_absolute()) {
    return std::filesystem::path(home) / ".local" / "share" / relative;
  }
  return {};
}

bool voiceProfileUsable(const std::filesystem::path& file) {
  return readUsableVoiceProfile(file).has_value();
}

std::optional<SealedVoiceProfile> SealedVoiceProfile::of(const std::filesystem::path& file) {
  const auto bytes = readUsableVoiceProfile(file);
  if (!bytes) return std::nullopt;
  FileDescriptor fd(::memfd_create("voice-profile", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return std::nullopt;
  std::size_t written = 0;
  while (written < bytes->size()) {
    const ssize_t n = ::write(fd.get(), bytes->data() + written, bytes->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    written += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) !=
      0) {
    return std::nullopt;
  }
  return SealedVoiceProfile(std::move(fd));
}

}  // namespace tavrel::transcriber::linux_backend
