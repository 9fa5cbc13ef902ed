// The manifest the build writes beside a set of model files, and the check of an open file
// against what it records: each engine loads nothing that differs from what the build made.
//
// A manifest holds lines of "<size> <sha256> <name>"; "#" starts a comment line.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pocketsphinx/file_descriptor.h"

namespace tavrel::transcriber::linux_backend {

struct ManifestEntry {
  std::uintmax_t size = 0;
  std::string digest;  // SHA-256, 64 lower-case hexadecimal digits
};
using Manifest = std::map<std::string, ManifestEntry, std::less<>>;

// Where an installed program's models are: <folder of the running executable>/../share/
// tavrel-speech, from the real place of the executable. Nothing when the link cannot be read or
// points nowhere absolute: names relative to the working folder would load whatever lies there.
std::optional<std::filesystem::path> installedShareDirectory(
    const std::filesystem::path& executableLink);

// The manifest in `file`; nothing when it cannot be read, holds a line of another form, names a
// file twice or is oversized.
std::optional<Manifest> readManifest(const std::filesystem::path& file);

// True when the descriptor is open on a regular file; *st is its status.
bool isRegularFile(const FileDescriptor& fd, struct stat* st);

// True when the open file is a regular file of the size `expected` records.
bool sizeMatches(const FileDescriptor& fd, const ManifestEntry& expected);

// True when the open file holds exactly `expected`: its size first, as that needs no reading, then
// the SHA-256 of what one pass of reading from its start returns. With `bytes`, what was read is
// kept there, so that the caller has the very bytes that were checked. Throws std::bad_alloc when
// memory runs out, for the digest as for the rest: it never reads as a file that differs.
bool fileMatches(const FileDescriptor& fd, const ManifestEntry& expected,
                 std::string* bytes = nullptr);

// Reads the open file from its start, in one pass of at most `limit` bytes, handing each piece
// to `take`; false when reading fails, the file holds more than `limit` or `take` refuses.
template <typename Take>
bool readFrom(const FileDescriptor& fd, std::uintmax_t limit, Take&& take) {
  std::vector<unsigned char> buffer(std::size_t{1} << 18);
  std::uintmax_t total = 0;
  for (;;) {
    const ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    total += static_cast<std::uintmax_t>(n);
    if (total > limit) return false;  // grew while being read
    if (!take(buffer.data(), static_cast<std::size_t>(n))) return false;
  }
}

}  // namespace tavrel::transcriber::linux_backend
