#include "sphinx_decoder.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tavrel::transcriber::linux_backend {
namespace {

constexpr double kSampleRate = 16000.0;
// The audio is measured in tenths of a second, for the start of the sound and the noise floor.
constexpr std::size_t kBlock = 1600;

static_assert(std::is_same_v<mfcc_t, float>, "the cepstral mean is adapted in single precision");

// Files of the acoustic model that the decoder opens; feat.params carries the front-end settings.
// The build records the same files in the manifest.
constexpr std::array<const char*, 7> kAcousticModelFiles = {
    "mdef", "means", "variances", "transition_matrices", "sendump", "feat.params", "noisedict"};
// The manifest's name for a file of the acoustic model.
constexpr std::string_view kAcousticModelEntryPrefix = "acoustic-model/";

std::function<void()>& checkedHook() {
  static std::function<void()> hook;
  return hook;
}

void discardLogMessage(void*, err_lvl_t, const char*, ...) {}

// The library logs to standard error from its first call on, through a process-wide sink. Both the
// message callback and the file it prints its configuration to are switched off once, before any
// configuration is parsed.
void silenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_callback(discardLogMessage, nullptr);
    err_set_logfp(nullptr);
  });
}

bool readable(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), R_OK) == 0;
}

// The shape of a voice profile: the acoustic model's Gaussian means, a codebook of 128 for each of
// its 42 base phones, each Gaussian in three streams of 13 coefficients.
constexpr std::uint32_t kProfileCodebooks = 42;
constexpr std::uint32_t kProfileStreams = 3;
constexpr std::uint32_t kProfileDensities = 128;
constexpr std::uint32_t kProfileStreamSize = 13;
constexpr std::uint32_t kProfileValues =
    kProfileCodebooks * kProfileDensities * kProfileStreams * kProfileStreamSize;
constexpr std::uint32_t kByteOrderMark = 0x11223344;

// An open file descriptor, closed with its owner.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct ManifestEntry {
  std::uintmax_t size = 0;
  std::string digest;  // SHA-256, 64 lower-case hexadecimal digits
};

// Lines of "<size> <sha256> <name>"; "#" starts a comment line. Anything else, a name twice or an
// oversized file, and the whole manifest is refused.
std::optional<std::map<std::string, ManifestEntry, std::less<>>> readManifest(
    const std::filesystem::path& file) {
  constexpr std::streamsize kMaxManifest = 64 * 1024;
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<std::size_t>(kMaxManifest) + 1, '\0');
  in.read(text.data(), kMaxManifest + 1);
  if (in.bad() || in.gcount() > kMaxManifest) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::map<std::string, ManifestEntry, std::less<>> entries;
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

// True when the file holds exactly `expected`: its size first, as that needs no reading, then the
// SHA-256 of what one pass of reading returns.
bool fileMatches(const std::filesystem::path& file, const ManifestEntry& expected) {
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) != expected.size) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
  std::vector<unsigned char> buffer(std::size_t{1} << 18);
  std::uintmax_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<std::uintmax_t>(n);
    if (total > expected.size) return false;  // grew while being read
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
      return false;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (total != expected.size || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return false;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return text == expected.digest;
}

// The bytes of a voice profile that passed the check, or nothing.
std::optional<std::vector<char>> readUsableVoiceProfile(const std::filesystem::path& file);

// A private copy in memory of a checked voice profile, sealed against any change, which the
// library opens by its /proc/self/fd path: it reads exactly the bytes that were checked, whatever
// happens to the file meanwhile. Closed with its owner, right after the load.
class SealedCopy {
 public:
  static std::optional<SealedCopy> of(const std::vector<char>& bytes) {
    SealedCopy copy(::memfd_create("voice-profile", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (copy.fd_->get() < 0) return std::nullopt;
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(copy.fd_->get(), bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      written += static_cast<std::size_t>(n);
    }
    if (::fcntl(copy.fd_->get(), F_ADD_SEALS,
                F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
      return std::nullopt;
    }
    return copy;
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_->get()); }

 private:
  explicit SealedCopy(int fd) : fd_(std::make_unique<FileDescriptor>(fd)) {}
  std::unique_ptr<FileDescriptor> fd_;
};

// Sets an argument of a decoder's command line, replacing one of the same name.
void setArgument(std::vector<std::string>* arguments, const std::string& name,
                 const std::string& value) {
  auto same = std::find(arguments->begin(), arguments->end(), name);
  // Names sit at even places; a value that happens to equal a name is not replaced.
  while (same != arguments->end() && (same - arguments->begin()) % 2 != 0) {
    same = std::find(same + 1, arguments->end(), name);
  }
  if (same != arguments->end()) {
    *(same + 1) = value;
  } else {
    arguments->push_back(name);
    arguments->push_back(value);
  }
}

cmd_ln_t* parseArguments(std::vector<std::string> arguments) {
  std::string program = "decoder";
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& a : arguments) argv.push_back(a.data());
  return cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
}

}  // namespace

void setSphinxCheckedHookForTesting(std::function<void()> hook) {
  checkedHook() = std::move(hook);
}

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

namespace {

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

SphinxModelPaths sphinxModelPathsIn(const std::filesystem::path& shareDir) {
  return SphinxModelPaths{kSystemAcousticModel,
                          (shareDir / kLanguageModelFileName).string(),
                          (shareDir / kDictionaryFileName).string(),
                          {},
                          (shareDir / kManifestFileName).string()};
}

SphinxModelPaths installedSphinxModelPaths() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link the paths are left relative, so that the readability check fails with
  // a file name instead of loading something unexpected.
  const std::filesystem::path binDir = ec ? std::filesystem::path() : exe.parent_path();
  const std::filesystem::path shareDir = binDir / ".." / "share" / "tavrel-speech";
  SphinxModelPaths paths = sphinxModelPathsIn(shareDir);
  // An installed tree carries its own copy of the acoustic model, which an upgrade of the system's
  // model package cannot change; the manifest checks it under the same names.
  if (const std::filesystem::path own = shareDir / "acoustic-model";
      std::filesystem::is_directory(own, ec)) {
    paths.acousticModel = own.string();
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
  for (const char* name : kAcousticModelFiles) {
    const std::filesystem::path file = std::filesystem::path(paths.acousticModel) / name;
    if (!readable(file)) return fail("Acoustic model", file);
  }
  if (!readable(paths.languageModel)) return fail("Language model", paths.languageModel);
  if (!readable(paths.dictionary)) return fail("Pronunciation dictionary", paths.dictionary);
  if (!paths.manifest.empty() && !readable(paths.manifest)) {
    return fail("Model manifest", paths.manifest);
  }
  return true;
}

bool modelFilesMatchManifest(const SphinxModelPaths& paths, std::string* error) {
  if (paths.manifest.empty()) return true;
  const auto manifest = readManifest(paths.manifest);
  if (!manifest) {
    if (error) *error = "Model manifest is unreadable or malformed: " + paths.manifest;
    return false;
  }
  std::vector<std::pair<std::string, std::filesystem::path>> files = {
      {kLanguageModelFileName, paths.languageModel}, {kDictionaryFileName, paths.dictionary}};
  for (const char* name : kAcousticModelFiles) {
    files.emplace_back(std::string(kAcousticModelEntryPrefix) + name,
                       std::filesystem::path(paths.acousticModel) / name);
  }
  for (const auto& [name, file] : files) {
    const auto entry = manifest->find(name);
    if (entry == manifest->end()) {
      if (error) *error = "Model manifest " + paths.manifest + " does not record " + name;
      return false;
    }
    if (!fileMatches(file, entry->second)) {
      if (error) *error = "Model file differs from the one the build recorded: " + file.string();
      return false;
    }
  }
  return true;
}

std::unique_ptr<SphinxDecoder> SphinxDecoder::create(const SphinxModelPaths& paths,
                                                     std::string* error,
                                                     const SphinxTuning& tuning) {
  if (!modelFilesReadable(paths, error) || !modelFilesMatchManifest(paths, error)) return nullptr;
  // The library opens the voice profile by its path, and ends the process on a bad checksum: it
  // is given a sealed copy of the very bytes that passed the check, so a profile replaced on disk
  // in the meantime cannot reach it. The decoder keeps the copy for as long as it lives, because a
  // reload (noise removal switched on or off) reads the means again by the same path. A profile
  // that is not one for this model, that cannot be copied, or that the library still refuses must
  // not cost the user recognition: the model is then loaded as it is.
  std::shared_ptr<SealedCopy> profile;
  if (!paths.voiceProfile.empty()) {
    if (auto bytes = readUsableVoiceProfile(paths.voiceProfile)) {
      if (auto copy = SealedCopy::of(*bytes)) {
        profile = std::make_shared<SealedCopy>(std::move(*copy));
      }
    }
  }
  if (checkedHook()) checkedHook()();
  silenceLibraryLog();

  auto load = [&paths, &tuning](std::shared_ptr<SealedCopy> means,
                                std::string* loadError) -> std::unique_ptr<SphinxDecoder> {
    // Settings for short spoken commands, each chosen by measuring word error rate and speed on
    // spoken lighting instructions:
    // - (no library dither: processRaw adds its own, see there);
    // - topn 16: sixteen Gaussians per codebook instead of four, the largest gain in accuracy for
    //   a doubling of the acoustic scoring time;
    // - remove_noise off: the spectral noise estimate starts on the first frames and harmed the
    //   words at the start of an utterance;
    // - lw 8: a language weight a little above the model's default, as the lighting model is
    //   narrow.
    std::vector<std::string> arguments = {"-hmm",          paths.acousticModel,
                                          "-lm",           paths.languageModel,
                                          "-dict",         paths.dictionary,
                                          "-samprate",     "16000",
                                          "-nfft",         "512",
                                          "-topn",         "16",
                                          "-remove_noise", "no",
                                          "-lw",           "8"};
    if (means) {
      arguments.push_back("-mean");
      arguments.push_back(means->path());
    }
    for (const auto& [name, value] : tuning.arguments) setArgument(&arguments, name, value);
    // The pass that follows the speech serves the partial results alone, so it searches with the
    // library's own lighter settings; the final pass searches with ours.
    std::vector<std::string> liveArguments = arguments;
    if (tuning.finalPass) {
      for (const auto& [name, value] : tuning.liveArguments) {
        setArgument(&liveArguments, name, value);
      }
    }
    auto init = [](const std::vector<std::string>& args) -> ps_decoder_t* {
      cmd_ln_t* config = parseArguments(args);
      if (config == nullptr) return nullptr;
      ps_decoder_t* decoder = ps_init(config);
      cmd_ln_free_r(config);  // the decoder holds its own reference
      return decoder;
    };
    ps_decoder_t* live = init(liveArguments);
    ps_decoder_t* final = live != nullptr && tuning.finalPass ? init(arguments) : nullptr;
    if (live == nullptr || (tuning.finalPass && final == nullptr)) {
      if (live != nullptr) ps_free(live);
      if (loadError) {
        *loadError = "The speech recogniser could not load its models from " + paths.acousticModel +
                     ", " + paths.languageModel + " and " + paths.dictionary;
      }
      return nullptr;
    }
    auto decoder = std::unique_ptr<SphinxDecoder>(new SphinxDecoder(live, final, tuning));
    decoder->liveArguments_ = std::move(liveArguments);
    decoder->finalArguments_ = std::move(arguments);
    decoder->profileCopy_ = std::move(means);
    return decoder;
  };
  if (profile) {
    if (auto decoder = load(profile, nullptr)) return decoder;
  }
  return load(nullptr, error);
}

SphinxDecoder::SphinxDecoder(ps_decoder_s* live, ps_decoder_s* final, SphinxTuning tuning)
    : decoder_(live), final_(final), tuning_(std::move(tuning)) {
  const cmn_t* cmn = ps_get_feat(decoder_)->cmn_struct;
  modelMean_.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
}

SphinxDecoder::~SphinxDecoder() {
  if (inUtterance_) ps_end_utt(decoder_);
  ps_free(decoder_);
  if (final_ != nullptr) ps_free(final_);
}

// The cepstral mean normalises away the microphone and the room. The library estimates it over
// whole utterances and carries it into the next, which leaves the first utterance of a run with
// the model's generic mean. Here each utterance starts from the model's mean with empty
// statistics; the statistics then gather the utterance's own speech frames.
void SphinxDecoder::resetMean() {
  cmn_t* cmn = ps_get_feat(decoder_)->cmn_struct;
  for (int i = 0; i < cmn->veclen; ++i) {
    cmn->cmn_mean[i] = static_cast<mfcc_t>(modelMean_[static_cast<std::size_t>(i)]);
    cmn->sum[i] = 0;
  }
  cmn->nframe = 0;
}

int SphinxDecoder::speechFrames() const {
  return ps_get_feat(decoder_)->cmn_struct->nframe;
}

// Moves the mean to the utterance's speech so far (weighed against the model's) and decodes the
// utterance again from its start with it.
std::vector<float> SphinxDecoder::utteranceMean() const {
  const cmn_t* cmn = ps_get_feat(decoder_)->cmn_struct;
  const double frames = static_cast<double>(cmn->nframe);
  const double prior = tuning_.priorFrames;
  std::vector<mfcc_t> mean(static_cast<std::size_t>(cmn->veclen));
  for (std::size_t i = 0; i < mean.size(); ++i) {
    mean[i] = static_cast<mfcc_t>((prior * modelMean_[i] + static_cast<double>(cmn->sum[i])) /
                                  (prior + frames));
  }
  return mean;
}

bool SphinxDecoder::redecode() {
  cmn_t* cmn = ps_get_feat(decoder_)->cmn_struct;
  const std::vector<mfcc_t> mean = utteranceMean();
  ++restarts_;
  // Ending the utterance updates the library's mean from its statistics; ours is set after.
  ps_end_utt(decoder_);
  for (std::size_t i = 0; i < mean.size(); ++i) {
    cmn->cmn_mean[i] = mean[i];
    cmn->sum[i] = 0;
  }
  cmn->nframe = 0;
  return decodeFromStart();
}

// Decodes the utterance's audio so far again from its start, in a search just begun.
bool SphinxDecoder::decodeFromStart() {
  if (ps_start_utt(decoder_) < 0) return false;
  const std::size_t from = soundFrom_.value_or(audio_.size());
  const bool ok = from == audio_.size() || ps_process_raw(decoder_, audio_.data() + from,
                                                          audio_.size() - from, FALSE, FALSE) >= 0;
  framesAtLastDecode_ = speechFrames();
  speechFramesSeen_ = framesAtLastDecode_;
  samplesWithoutSpeech_ = 0;
  return ok;
}

bool SphinxDecoder::startUtterance() {
  if (inUtterance_) endUtterance();
  if (noiseRemoval_ && !setNoiseRemoval(false)) return false;
  noiseDecided_ = false;
  blockLevels_.clear();
  soundFrom_.reset();
  audio_.clear();
  ditherState_ = 1;
  nextRestart_ = 0;
  framesAtLastDecode_ = 0;
  speechFramesSeen_ = 0;
  samplesWithoutSpeech_ = 0;
  restarts_ = 0;
  settled_ = false;
  settles_ = 0;
  framesAtSettle_ = 0;
  fixedHypothesis_.reset();
  resetMean();
  // The voice detector's noise estimate lives across utterances; each one starts from none, as in
  // a process that has just loaded its models, so that an utterance is heard the same whatever
  // came before it.
  ps_start_stream(decoder_);
  if (final_ != nullptr) ps_start_stream(final_);
  inUtterance_ = ps_start_utt(decoder_) >= 0;
  return inUtterance_;
}

// The final pass: the whole utterance so far decoded once more, from its start, by the decoder
// with the full search, with the cepstral mean over all its speech frames (weighed against the
// model's). The following pass is left as it is and goes on with the audio that follows.
bool SphinxDecoder::decodeToTheEnd() {
  const std::vector<mfcc_t> mean = utteranceMean();
  cmn_t* cmn = ps_get_feat(final_)->cmn_struct;
  for (std::size_t i = 0; i < mean.size(); ++i) {
    cmn->cmn_mean[i] = mean[i];
    cmn->sum[i] = 0;
  }
  cmn->nframe = 0;
  bool ok = ps_start_utt(final_) >= 0;
  const std::size_t from = soundFrom_.value_or(audio_.size());
  ok = ok && (from == audio_.size() || ps_process_raw(final_, audio_.data() + from,
                                                      audio_.size() - from, FALSE, FALSE) >= 0);
  ok = ps_end_utt(final_) >= 0 && ok;
  fixedHypothesis_ = hypothesisOf(final_);
  return ok;
}

// The speech has paused: the utterance is decoded to its end now and the result kept, so that
// the end of the audio finds it ready. The pass that follows the speech goes on; should speech
// come after all, the kept result is dropped and the next pause, or the end, decodes again.
bool SphinxDecoder::settle() {
  bool ok = true;
  if (final_ != nullptr) {
    ok = decodeToTheEnd();
  } else {
    fixedHypothesis_ = hypothesisOf(decoder_);
  }
  settled_ = true;
  framesAtSettle_ = speechFrames();
  ++settles_;
  return ok;
}

// A noise floor: the quietest tenth of a second so far, against the tenths that are at least 6 dB
// louder, the speech. Noise removal pays on a broadband floor 20 dB or less below the speech and
// harms on digital silence, on quiet floors and on low rumble, so it is switched on only for a
// floor that is none of these. Undecided until half a second of speech has been heard (or 3 s have
// passed without).
std::optional<bool> SphinxDecoder::wantsNoiseRemoval() {
  if (tuning_.noiseRemovalBelowDb <= 0.0) return false;
  if (blockLevels_.empty()) return std::nullopt;
  const auto quietest = std::min_element(blockLevels_.begin(), blockLevels_.end());
  const double floor = *quietest;
  // Digital silence with the dither is about 0.5; a level of 8 (about -72 dB of full scale) is
  // still no floor worth removing.
  constexpr double kNoFloor = 8.0;
  if (floor < kNoFloor) return false;
  // Nor is a floor of rumble and hum, below a few hundred hertz, where noise removal took words
  // away: its zero crossings are rare (white noise crosses at every other sample, pink noise
  // often, a 150 Hz hum at one sample in fifty).
  const std::size_t from = static_cast<std::size_t>(quietest - blockLevels_.begin()) * kBlock;
  std::size_t crossings = 0;
  for (std::size_t i = from + 1; i < from + kBlock; ++i) {
    if ((audio_[i - 1] < 0) != (audio_[i] < 0)) ++crossings;
  }
  constexpr double kBroadband = 0.05;
  if (static_cast<double>(crossings) < kBroadband * kBlock) return false;
  double sum = 0.0;
  std::size_t loud = 0;
  for (double level : blockLevels_) {
    if (level < 2.0 * floor) continue;
    sum += level * level;
    ++loud;
  }
  constexpr std::size_t kSpeechBlocks = 5;
  if (loud < kSpeechBlocks) {
    if (blockLevels_.size() * kBlock >= 3 * static_cast<std::size_t>(kSampleRate)) return false;
    return std::nullopt;
  }
  const double speech = std::sqrt(sum / static_cast<double>(loud));
  return 20.0 * std::log10(speech / floor) < tuning_.noiseRemovalBelowDb;
}

void SphinxDecoder::measureBlocks() {
  while ((blockLevels_.size() + 1) * kBlock <= audio_.size()) {
    const std::size_t from = blockLevels_.size() * kBlock;
    double sum = 0.0;
    for (std::size_t i = from; i < from + kBlock; ++i) {
      sum += static_cast<double>(audio_[i]) * audio_[i];
    }
    blockLevels_.push_back(std::sqrt(sum / kBlock));
  }
}

// The library's voice detector needs about a second to learn the noise of a new stream, and until
// then takes whatever it hears for speech: the quiet before the words would be searched by both
// decoders (words were found in it) and its frames would count towards the cepstral mean. So the
// decoders hear the utterance from shortly before its first sound: the first tenth of a second
// that stands clearly above the quietest so far, or is loud on its own, less two tenths for a
// soft start. Digital silence and a steady noise floor open nothing.
std::optional<std::size_t> SphinxDecoder::soundStart() const {
  constexpr double kAudible = 16.0;  // about -66 dB of full scale: below, no sound at all
  constexpr double kLoud = 250.0;    // about -42 dB of full scale: a sound whatever came before
  constexpr double kAboveFloor = 3.0;
  constexpr std::size_t kLeadBlocks = 2;
  double quietest = std::numeric_limits<double>::infinity();
  for (std::size_t block = 0; block < blockLevels_.size(); ++block) {
    const double level = blockLevels_[block];
    quietest = std::min(quietest, level);
    if (level >= kAudible && (level >= kLoud || level >= kAboveFloor * quietest)) {
      return (block - std::min(block, kLeadBlocks)) * kBlock;
    }
  }
  return std::nullopt;
}

// Reloads both decoders with the library's noise removal on or off; outside an utterance only.
bool SphinxDecoder::setNoiseRemoval(bool on) {
  auto reload = [on](ps_decoder_s* decoder, std::vector<std::string> arguments) {
    if (decoder == nullptr) return true;
    setArgument(&arguments, "-remove_noise", on ? "yes" : "no");
    cmd_ln_t* config = parseArguments(std::move(arguments));
    if (config == nullptr) return false;
    const bool ok = ps_reinit(decoder, config) >= 0;
    cmd_ln_free_r(config);  // the decoder holds its own reference
    return ok;
  };
  noiseRemoval_ = on;
  return reload(decoder_, liveArguments_) && reload(final_, finalArguments_);
}

// The utterance heard again from its start, as if it had just begun (its search was ended): the
// mean of the model, the statistics gathered afresh.
bool SphinxDecoder::decodeAgainWithModelMean() {
  resetMean();
  return decodeFromStart();
}

bool SphinxDecoder::processRaw(const std::int16_t* samples, std::size_t count) {
  if (!inUtterance_) return false;
  if (count == 0) return true;
  // A least-significant-bit noise keeps the filterbank away from log(0) on digital silence, which
  // otherwise throws the voice detector and the cepstral mean off. The library's own dither draws
  // on one process-wide generator, shared by all decoders without a lock; this one belongs to
  // the decoder and restarts with each utterance, so results repeat exactly.
  const std::size_t start = audio_.size();
  audio_.resize(start + count);
  for (std::size_t i = 0; i < count; ++i) {
    ditherState_ = ditherState_ * 1664525u + 1013904223u;
    const int noise = (ditherState_ >> 30) == 0 ? 1 : 0;  // +1 on a quarter of the samples
    audio_[start + i] = static_cast<std::int16_t>(std::clamp(samples[i] + noise, -32768, 32767));
  }
  measureBlocks();
  std::size_t from = start;
  if (!soundFrom_) {
    soundFrom_ = soundStart();
    if (!soundFrom_) return true;
    from = *soundFrom_;
  }
  if (ps_process_raw(decoder_, audio_.data() + from, audio_.size() - from, FALSE, FALSE) < 0) {
    return false;
  }
  if (!noiseDecided_ && speechFrames() >= tuning_.noiseDecisionFrames) {
    const std::optional<bool> removal = wantsNoiseRemoval();
    noiseDecided_ = removal.has_value();
    if (removal.value_or(false)) {
      // Both decoders hear the utterance with noise removal from its start.
      ps_end_utt(decoder_);
      if (!setNoiseRemoval(true) || !decodeAgainWithModelMean()) return false;
    }
  }
  if (settled_) {
    if (speechFrames() == framesAtSettle_) return true;
    settled_ = false;
    fixedHypothesis_.reset();
  }

  bool ok = true;
  const auto& restartAt = tuning_.restartFrames;
  while (nextRestart_ < restartAt.size() && speechFrames() >= restartAt[nextRestart_]) {
    ++nextRestart_;
    ok = redecode() && ok;
  }
  if (speechFrames() != speechFramesSeen_) {
    speechFramesSeen_ = speechFrames();
    samplesWithoutSpeech_ = 0;
  } else {
    samplesWithoutSpeech_ += count;
  }
  const bool paused =
      tuning_.settledSeconds >= 0.0 && settles_ < tuning_.settleLimit && speechFrames() > 0 &&
      static_cast<double>(samplesWithoutSpeech_) >= tuning_.settledSeconds * kSampleRate;
  if (paused) ok = settle() && ok;
  return ok;
}

std::string SphinxDecoder::hypothesis() const {
  return fixedHypothesis_ ? *fixedHypothesis_ : hypothesisOf(decoder_);
}

std::string SphinxDecoder::hypothesisOf(ps_decoder_s* decoder) {
  const char* hyp = ps_get_hyp(decoder, nullptr);
  if (hyp == nullptr) return {};
  // Collapse whatever spacing the search leaves into single spaces.
  std::string words;
  for (const char* p = hyp; *p != '\0'; ++p) {
    if (*p == ' ') {
      if (!words.empty() && words.back() != ' ') words.push_back(' ');
    } else {
      words.push_back(*p);
    }
  }
  if (!words.empty() && words.back() == ' ') words.pop_back();
  return words;
}

bool SphinxDecoder::endUtterance() {
  if (!inUtterance_) return false;
  inUtterance_ = false;
  bool ok = ps_end_utt(decoder_) >= 0;
  if (settled_) {
    // No speech came after the pause: the settled result is the final one.
    settled_ = false;
    return ok;
  }
  if (final_ != nullptr) {
    ok = decodeToTheEnd() && ok;
  } else {
    fixedHypothesis_ = hypothesisOf(decoder_);
  }
  return ok;
}

double SphinxDecoder::secondsProcessed() const {
  return static_cast<double>(audio_.size()) / kSampleRate;
}

}  // namespace tavrel::transcriber::linux_backend
