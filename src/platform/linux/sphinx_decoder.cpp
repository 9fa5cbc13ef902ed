#include "sphinx_decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <system_error>

namespace transcriber::linux_backend {
namespace {

constexpr double kSampleRate = 16000.0;

// Files of the acoustic model that the decoder opens; feat.params carries the front-end settings.
constexpr std::array<const char*, 6> kAcousticModelFiles = {
    "mdef", "means", "variances", "transition_matrices", "sendump", "feat.params"};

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

}  // namespace

SphinxModelPaths sphinxModelPathsIn(const std::filesystem::path& shareDir) {
  return SphinxModelPaths{kSystemAcousticModel, (shareDir / kLanguageModelFileName).string(),
                          (shareDir / kDictionaryFileName).string()};
}

SphinxModelPaths installedSphinxModelPaths() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link the paths are left relative, so that the readability check fails with
  // a file name instead of loading something unexpected.
  const std::filesystem::path binDir = ec ? std::filesystem::path() : exe.parent_path();
  return sphinxModelPathsIn(binDir / ".." / "share" / "tavrel-speech");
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
  return true;
}

std::unique_ptr<SphinxDecoder> SphinxDecoder::create(const SphinxModelPaths& paths,
                                                     std::string* error) {
  if (!modelFilesReadable(paths, error)) return nullptr;
  silenceLibraryLog();

  // Settings for short spoken commands, chosen by measuring accuracy and speed on our recordings.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE,              //
                                 "-hmm", paths.acousticModel.c_str(),   //
                                 "-lm", paths.languageModel.c_str(),    //
                                 "-dict", paths.dictionary.c_str(),     //
                                 "-samprate", "16000", "-nfft", "512",  //
                                 static_cast<const char*>(nullptr));
  if (config == nullptr) {
    if (error) *error = "The speech recogniser rejected its configuration";
    return nullptr;
  }
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);  // the decoder holds its own reference
  if (decoder == nullptr) {
    if (error)
      *error = "The speech recogniser could not load its models from " + paths.acousticModel +
               ", " + paths.languageModel + " and " + paths.dictionary;
    return nullptr;
  }
  return std::unique_ptr<SphinxDecoder>(new SphinxDecoder(decoder));
}

SphinxDecoder::~SphinxDecoder() {
  if (inUtterance_) ps_end_utt(decoder_);
  ps_free(decoder_);
}

bool SphinxDecoder::startUtterance() {
  if (inUtterance_) endUtterance();
  samplesProcessed_ = 0;
  inUtterance_ = ps_start_utt(decoder_) >= 0;
  return inUtterance_;
}

bool SphinxDecoder::processRaw(const std::int16_t* samples, std::size_t count) {
  if (!inUtterance_) return false;
  if (count == 0) return true;
  samplesProcessed_ += count;
  return ps_process_raw(decoder_, samples, count, FALSE, FALSE) >= 0;
}

std::string SphinxDecoder::hypothesis() const {
  const char* hyp = ps_get_hyp(decoder_, nullptr);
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
  return ps_end_utt(decoder_) >= 0;
}

double SphinxDecoder::secondsProcessed() const {
  return static_cast<double>(samplesProcessed_) / kSampleRate;
}

}  // namespace transcriber::linux_backend
