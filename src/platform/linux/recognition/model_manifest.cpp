#include "model_manifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

namespace tavrel::transcriber::linux_backend {
namespace {

std::string hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0xf]);
  }
  return text;
}

// A step of the digest that OpenSSL refused. SHA-256 over bytes in memory has no other way to fail
// than OpenSSL's own want of memory (its context, or the implementation that the first use of
// the algorithm fetches), so a refusal is that, and never a file that differs.
void digestStep(int result) {
  if (result != 1) throw std::bad_alloc();
}

}  // namespace

// Lines of "<size> <sha256> <name>"; "#" starts a comment line. Anything else, a name twice or an
// oversized file, and the whole manifest is refused.
std::optional<std::filesystem::path> installedShareDirectory(
    const std::filesystem::path& executableLink) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink(executableLink, ec);
  if (ec || !exe.is_absolute()) return std::nullopt;
  return exe.parent_path() / ".." / "share" / "tavrel-speech";
}

std::optional<Manifest> readManifest(const std::filesystem::path& file) {
  constexpr std::streamsize kMaxManifest = 64 * 1024;
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<std::size_t>(kMaxManifest) + 1, '\0');
  in.read(text.data(), kMaxManifest + 1);
  if (in.bad() || in.gcount() > kMaxManifest) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  Manifest entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line ends with a line feed
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.starts_with('#')) continue;
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view size = line.substr(0, first);
    const std::string_view digest = line.substr(first + 1, second - first - 1);
    const std::string_view name = line.substr(second + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
    if (size.empty() || size.size() > 15 || !std::all_of(size.begin(), size.end(), digit) ||
        digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), hex) || name.empty() ||
        name.find(' ') != std::string_view::npos) {
      return std::nullopt;
    }
    ManifestEntry entry{std::stoull(std::string(size)), std::string(digest)};
    if (!entries.emplace(std::string(name), std::move(entry)).second) return std::nullopt;
  }
  return entries;
}

bool isRegularFile(const FileDescriptor& fd, struct stat* st) {
  return fd.get() >= 0 && ::fstat(fd.get(), st) == 0 && S_ISREG(st->st_mode);
}

// True when the open file is a regular file of the size `expected` records.
bool sizeMatches(const FileDescriptor& fd, const ManifestEntry& expected) {
  struct stat st {};
  return isRegularFile(fd, &st) && static_cast<std::uintmax_t>(st.st_size) == expected.size;
}

// True when the open file holds exactly `expected`: its size first, as that needs no reading, then
// the SHA-256 of what one pass of reading from its start returns. With `bytes`, what was read is
// kept there, so that the caller has the very bytes that were checked. Throws std::bad_alloc when
// memory runs out, for the digest as for the rest.
bool fileMatches(const FileDescriptor& fd, const ManifestEntry& expected, std::string* bytes) {
  if (!sizeMatches(fd, expected)) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context) throw std::bad_alloc();
  digestStep(EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr));
  std::uintmax_t total = 0;
  const bool read = readFrom(fd, expected.size, [&](const unsigned char* data, std::size_t n) {
    total += n;
    if (bytes) bytes->append(reinterpret_cast<const char*>(data), n);
    digestStep(EVP_DigestUpdate(context.get(), data, n));
    return true;
  });
  if (!read || total != expected.size) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  digestStep(EVP_DigestFinal_ex(context.get(), digest, &length));
  return hex(digest, length) == expected.digest;
}

}  // namespace tavrel::transcriber::linux_backend
