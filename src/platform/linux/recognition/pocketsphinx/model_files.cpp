#include "model_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

#include "voice_profile.h"

namespace tavrel::transcriber::linux_backend {
namespace {

// A file of the acoustic model that the decoder opens, and the decoder argument that names it;
// feat.params carries the front-end settings. The build records the same files in the manifest.
struct AcousticModelFile {
  const char* name;
  const char* argument;
};
constexpr std::array<AcousticModelFile, 7> kAcousticModelFiles = {{{"mdef", "-mdef"},
                                                                   {"means", "-mean"},
                                                                   {"variances", "-var"},
                                                                   {"transition_matrices", "-tmat"},
                                                                   {"sendump", "-sendump"},
                                                                   {"feat.params", "-featparams"},
                                                                   {"noisedict", "-fdict"}}};
// The manifest's name for a file of the acoustic model.
constexpr std::string_view kAcousticModelEntryPrefix = "acoustic-model/";

bool readable(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), R_OK) == 0;
}

struct ManifestEntry {
  std::uintmax_t size = 0;
  std::string digest;  // SHA-256, 64 lower-case hexadecimal digits
};
using Manifest = std::map<std::string, ManifestEntry, std::less<>>;

// Lines of "<size> <sha256> <name>"; "#" starts a comment line. Anything else, a name twice or an
// oversized file, and the whole manifest is refused.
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

std::string hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0xf]);
  }
  return text;
}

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

bool isRegularFile(const FileDescriptor& fd, struct stat* st) {
  return fd.get() >= 0 && ::fstat(fd.get(), st) == 0 && S_ISREG(st->st_mode);
}

// True when the open file is a regular file of the size `expected` records.
bool sizeMatches(const FileDescriptor& fd, const ManifestEntry& expected) {
  struct stat st {};
  return isRegularFile(fd, &st) && static_cast<std::uintmax_t>(st.st_size) == expected.size;
}

// A step of the digest that OpenSSL refused. SHA-256 over bytes in memory has no other way to fail
// than OpenSSL's own want of memory (its context, or the implementation that the first use of
// the algorithm fetches), so a refusal is that, and never a file that differs.
void digestStep(int result) {
  if (result != 1) throw std::bad_alloc();
}

// True when the open file holds exactly `expected`: its size first, as that needs no reading, then
// the SHA-256 of what one pass of reading from its start returns. With `bytes`, what was read is
// kept there, so that the caller has the very bytes that were checked. Throws std::bad_alloc when
// memory runs out, for the digest as for the rest.
bool fileMatches(const FileDescriptor& fd, const ManifestEntry& expected,
                 std::string* bytes = nullptr) {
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

// The grammar is read whole into memory; anything larger than this is not one.
constexpr std::uintmax_t kMaxGrammarBytes = std::uintmax_t{4} << 20;

// One file that a load opens.
struct ModelFile {
  std::string entry;  // its name in the manifest
  std::string what;   // its kind, for an error
  std::filesystem::path file;
  // The decoder argument that names it; empty for the files read here (the grammar), loaded
  // later as searches of their own (the general models) or by the live pass alone (its
  // dictionary).
  std::string argument;
};

// The manifest's names of the general models, which the final pass loads as searches of their own
// after the decoder has loaded.
constexpr std::string_view kPhoneLanguageModelEntry = "general/en-us-phone.lm.bin";
constexpr std::string_view kGeneralLanguageModelEntry = kGeneralLanguageModelFileName;

std::vector<ModelFile> modelFilesOf(const SphinxModelPaths& paths) {
  std::vector<ModelFile> files = {
      {kLanguageModelFileName, "Language model", paths.languageModel, "-lm"},
      {kDictionaryFileName, "Pronunciation dictionary", paths.dictionary, "-dict"}};
  if (!paths.liveDictionary.empty()) {
    files.push_back(
        {kLiveDictionaryFileName, "Pronunciation dictionary", paths.liveDictionary, ""});
  }
  for (const auto& [name, argument] : kAcousticModelFiles) {
    files.push_back({std::string(kAcousticModelEntryPrefix) + name, "Acoustic model",
                     std::filesystem::path(paths.acousticModel) / name, argument});
  }
  if (!paths.grammar.empty()) {
    files.push_back({kGrammarFileName, "Lighting grammar", paths.grammar, ""});
  }
  if (!paths.phoneLanguageModel.empty() || !paths.generalLanguageModel.empty()) {
    files.push_back({std::string(kPhoneLanguageModelEntry), "Phone language model",
                     paths.phoneLanguageModel, ""});
    files.push_back({std::string(kGeneralLanguageModelEntry), "General language model",
                     paths.generalLanguageModel, ""});
  }
  return files;
}

// Whether opening the descriptor's /proc/self/fd path, as the library does, reaches the very file
// the descriptor holds. Without /proc (a container or a chroot that does not mount it) it reaches
// nothing, and the library would end the process on the first file it cannot open.
bool reachableByProcPath(const FileDescriptor& fd) {
  const FileDescriptor again(::open(fd.procPath().c_str(), O_RDONLY | O_CLOEXEC));
  struct stat held {};
  struct stat reached {};
  return again.get() >= 0 && ::fstat(fd.get(), &held) == 0 && ::fstat(again.get(), &reached) == 0 &&
         held.st_dev == reached.st_dev && held.st_ino == reached.st_ino;
}

struct CheckedFiles {
  std::vector<FileDescriptor> open;  // in the order of modelFilesOf
  std::string grammar;               // the grammar's text, as it was checked
  // What the manifest records for the general model, when its digest was left for later.
  std::optional<ManifestEntry> generalRecorded;
};

enum class GeneralDigest { kNow, kLater };

// Opens every model file once and checks each through its descriptor against the manifest when
// one is named, and reads the grammar from its descriptor. With kLater, the general model's size
// alone is checked now.
std::optional<CheckedFiles> openAndCheck(const SphinxModelPaths& paths, std::string* error,
                                         GeneralDigest generalDigest = GeneralDigest::kNow) {
  std::optional<Manifest> manifest;
  if (!paths.manifest.empty()) {
    manifest = readManifest(paths.manifest);
    if (!manifest) {
      if (error) *error = "Model manifest is unreadable or malformed: " + paths.manifest;
      return std::nullopt;
    }
  }
  CheckedFiles checked;
  for (const ModelFile& model : modelFilesOf(paths)) {
    FileDescriptor fd(::open(model.file.c_str(), O_RDONLY | O_CLOEXEC));
    std::string* keep = model.entry == kGrammarFileName ? &checked.grammar : nullptr;
    if (manifest) {
      const auto entry = manifest->find(model.entry);
      if (entry == manifest->end()) {
        if (error) *error = "Model manifest " + paths.manifest + " does not record " + model.entry;
        return std::nullopt;
      }
      const bool later =
          generalDigest == GeneralDigest::kLater && model.entry == kGeneralLanguageModelEntry;
      if (later) checked.generalRecorded = entry->second;
      if (later ? !sizeMatches(fd, entry->second) : !fileMatches(fd, entry->second, keep)) {
        if (error) {
          *error = "Model file differs from the one the build recorded: " + model.file.string();
        }
        return std::nullopt;
      }
    } else if (struct stat st{}; !isRegularFile(fd, &st)) {
      // Readable a moment ago, and gone or replaced by something else since.
      if (error) *error = model.what + " is missing or unreadable: " + model.file.string();
      return std::nullopt;
    } else if (keep &&
               !readFrom(fd, kMaxGrammarBytes, [keep](const unsigned char* data, std::size_t n) {
                 keep->append(reinterpret_cast<const char*>(data), n);
                 return true;
               })) {
      if (error) *error = model.what + " is unreadable or too large: " + model.file.string();
      return std::nullopt;
    }
    checked.open.push_back(std::move(fd));
  }
  return checked;
}

}  // namespace

SphinxModelPaths sphinxModelPathsIn(const std::filesystem::path& shareDir) {
  SphinxModelPaths paths;
  paths.acousticModel = kSystemAcousticModel;
  paths.languageModel = (shareDir / kLanguageModelFileName).string();
  paths.dictionary = (shareDir / kDictionaryFileName).string();
  paths.liveDictionary = (shareDir / kLiveDictionaryFileName).string();
  paths.grammar = (shareDir / kGrammarFileName).string();
  paths.manifest = (shareDir / kManifestFileName).string();
  paths.phoneLanguageModel = kSystemPhoneLanguageModel;
  paths.generalLanguageModel = (shareDir / kGeneralLanguageModelFileName).string();
  return paths;
}

SphinxModelPaths installedSphinxModelPaths(const std::filesystem::path& executableLink) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink(executableLink, ec);
  if (ec || !exe.is_absolute()) {
    // The program cannot tell where it is. Names relative to the working folder would load
    // whatever models lie beside it, so ours are left unnamed, and no check finds them readable.
    SphinxModelPaths nowhere;
    nowhere.acousticModel = kSystemAcousticModel;
    nowhere.phoneLanguageModel = kSystemPhoneLanguageModel;
    return nowhere;
  }
  const std::filesystem::path shareDir = exe.parent_path() / ".." / "share" / "tavrel-speech";
  SphinxModelPaths paths = sphinxModelPathsIn(shareDir);
  // An installed tree carries its own copy of the acoustic model, which an upgrade of the system's
  // model package cannot change; the manifest checks it under the same names.
  if (const std::filesystem::path own = shareDir / "acoustic-model";
      std::filesystem::is_directory(own, ec)) {
    paths.acousticModel = own.string();
  }
  // And so does it carry the phone model that the final pass weighs the lighting words against.
  if (const std::filesystem::path own = shareDir / "general";
      std::filesystem::is_directory(own, ec)) {
    paths.phoneLanguageModel =
        (own / std::filesystem::path(kSystemPhoneLanguageModel).filename()).string();
  }
  // Only named here; the decoder checks it when it loads, off the way to "ready".
  if (const std::filesystem::path profile = voiceProfilePath(); readable(profile)) {
    paths.voiceProfile = profile.string();
  }
  return paths;
}

bool modelFilesReadable(const SphinxModelPaths& paths, std::string* error) {
  auto fail = [error](const std::string& what, const std::filesystem::path& file) {
    if (error) *error = what + " is missing or unreadable: " + file.string();
    return false;
  };
  for (const auto& [name, argument] : kAcousticModelFiles) {
    const std::filesystem::path file = std::filesystem::path(paths.acousticModel) / name;
    if (!readable(file)) return fail("Acoustic model", file);
  }
  if (!readable(paths.languageModel)) return fail("Language model", paths.languageModel);
  if (!readable(paths.dictionary)) return fail("Pronunciation dictionary", paths.dictionary);
  if (!paths.liveDictionary.empty() && !readable(paths.liveDictionary)) {
    return fail("Pronunciation dictionary", paths.liveDictionary);
  }
  if (!paths.grammar.empty() && !readable(paths.grammar)) {
    return fail("Lighting grammar", paths.grammar);
  }
  if (!paths.phoneLanguageModel.empty() || !paths.generalLanguageModel.empty()) {
    if (!readable(paths.phoneLanguageModel)) {
      return fail("Phone language model", paths.phoneLanguageModel);
    }
    if (!readable(paths.generalLanguageModel)) {
      return fail("General language model", paths.generalLanguageModel);
    }
  }
  if (!paths.manifest.empty() && !readable(paths.manifest)) {
    return fail("Model manifest", paths.manifest);
  }
  return true;
}

bool modelFilesMatchManifest(const SphinxModelPaths& paths, std::string* error) {
  return paths.manifest.empty() || openAndCheck(paths, error).has_value();
}

std::optional<OpenModelFiles> OpenModelFiles::open(const SphinxModelPaths& paths,
                                                   std::string* error) {
  if (!modelFilesReadable(paths, error)) return std::nullopt;
  auto checked = openAndCheck(paths, error, GeneralDigest::kLater);
  if (!checked) return std::nullopt;
  OpenModelFiles files;
  const std::vector<ModelFile> models = modelFilesOf(paths);
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (models[i].entry != kGrammarFileName && !reachableByProcPath(checked->open[i])) {
      if (error) {
        *error = "Model file cannot be opened again through " + checked->open[i].procPath() +
                 " (is /proc mounted?): " + models[i].file.string();
      }
      return std::nullopt;
    }
    if (!models[i].argument.empty()) {
      files.arguments_.emplace_back(models[i].argument, checked->open[i].procPath());
    } else if (models[i].entry == kLiveDictionaryFileName) {
      files.liveDictionary_ = checked->open[i].procPath();
    } else if (models[i].entry == kPhoneLanguageModelEntry) {
      files.phoneLanguageModel_ = checked->open[i].procPath();
    } else if (models[i].entry == kGeneralLanguageModelEntry) {
      files.generalLanguageModel_ = checked->open[i].procPath();
      files.generalFile_ = i;
    }
  }
  files.files_ = std::move(checked->open);
  files.grammarText_ = std::move(checked->grammar);
  if (checked->generalRecorded) {
    files.generalRecorded_.emplace(checked->generalRecorded->size,
                                   std::move(checked->generalRecorded->digest));
  }
  return files;
}

bool OpenModelFiles::generalLanguageModelIntact() const {
  if (!generalRecorded_) return true;
  if (!generalIntact_) {
    generalIntact_ = fileMatches(files_[generalFile_],
                                 ManifestEntry{generalRecorded_->first, generalRecorded_->second});
  }
  return *generalIntact_;
}

}  // namespace tavrel::transcriber::linux_backend
