#include "sphinx_decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace transcriber::linux_backend {
namespace {

constexpr double kSampleRate = 16000.0;

static_assert(std::is_same_v<mfcc_t, float>, "the cepstral mean is adapted in single precision");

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

// The shape of a voice profile: the acoustic model's Gaussian means, a codebook of 128 for each of
// its 42 base phones, each Gaussian in three streams of 13 coefficients.
constexpr std::uint32_t kProfileCodebooks = 42;
constexpr std::uint32_t kProfileStreams = 3;
constexpr std::uint32_t kProfileDensities = 128;
constexpr std::uint32_t kProfileStreamSize = 13;
constexpr std::uint32_t kProfileValues =
    kProfileCodebooks * kProfileDensities * kProfileStreams * kProfileStreamSize;
constexpr std::uint32_t kByteOrderMark = 0x11223344;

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
  // The file: a text header from "s3" to "endhdr" that announces a checksum, then in the machine's
  // byte order (this model's files are little-endian, as is every machine this runs on) the
  // byte-order mark, the codebook, stream and Gaussian counts, the size of each stream, the count
  // of values, the values, and the checksum over everything after the mark. The library ends the
  // whole process on a wrong checksum, and loads finite garbage without complaint, so all of it
  // is checked here first.
  std::error_code ec;
  if (file.empty() || !readable(file)) return false;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  constexpr std::uintmax_t kMaxHeader = 1024;
  constexpr std::size_t kWords = 1 + 3 + kProfileStreams + 1 + kProfileValues + 1;
  if (ec || size < 4 * kWords || size > kMaxHeader + 4 * kWords) return false;
  std::vector<char> bytes(static_cast<std::size_t>(size));
  std::ifstream in(file, std::ios::binary);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
      in.peek() != std::ifstream::traits_type::eof()) {
    return false;  // changed while being read
  }
  const std::string_view text(bytes.data(), std::min<std::size_t>(bytes.size(), kMaxHeader));
  constexpr std::string_view kEnd = "endhdr\n";
  const std::size_t headerEnd = text.find(kEnd);
  if (!text.starts_with("s3\n") || headerEnd == std::string_view::npos) return false;
  if (text.substr(0, headerEnd).find("\nchksum0 yes\n") == std::string_view::npos) return false;
  const std::size_t at = headerEnd + kEnd.size();
  if (bytes.size() - at != 4 * kWords) return false;
  auto word = [&](std::size_t index) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at + 4 * index, sizeof value);
    return value;
  };
  const std::uint32_t expected[] = {kByteOrderMark,     kProfileCodebooks,  kProfileStreams,
                                    kProfileDensities,  kProfileStreamSize, kProfileStreamSize,
                                    kProfileStreamSize, kProfileValues};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    if (word(i) != expected[i]) return false;
  }
  std::uint32_t checksum = 0;
  for (std::size_t i = 1; i + 1 < kWords; ++i) {
    const std::uint32_t w = word(i);
    checksum = ((checksum << 20) | (checksum >> 12)) + w;
    if (i >= std::size(expected)) {
      float value = 0.0f;
      std::memcpy(&value, &w, sizeof value);
      if (!std::isfinite(value)) return false;
    }
  }
  return checksum == word(kWords - 1);
}

SphinxModelPaths sphinxModelPathsIn(const std::filesystem::path& shareDir) {
  return SphinxModelPaths{kSystemAcousticModel,
                          (shareDir / kLanguageModelFileName).string(),
                          (shareDir / kDictionaryFileName).string(),
                          {}};
}

SphinxModelPaths installedSphinxModelPaths() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link the paths are left relative, so that the readability check fails with
  // a file name instead of loading something unexpected.
  const std::filesystem::path binDir = ec ? std::filesystem::path() : exe.parent_path();
  SphinxModelPaths paths = sphinxModelPathsIn(binDir / ".." / "share" / "tavrel-speech");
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
  return true;
}

std::unique_ptr<SphinxDecoder> SphinxDecoder::create(const SphinxModelPaths& paths,
                                                     std::string* error,
                                                     const SphinxTuning& tuning) {
  if (!modelFilesReadable(paths, error)) return nullptr;
  // A voice profile that is not one for this model, or that the library still refuses, must not
  // cost the user recognition: the model is then loaded as it is.
  auto withoutProfile = [&] {
    SphinxModelPaths stock = paths;
    stock.voiceProfile.clear();
    return create(stock, error, tuning);
  };
  if (!paths.voiceProfile.empty() && !voiceProfileUsable(paths.voiceProfile)) {
    return withoutProfile();
  }
  silenceLibraryLog();

  // Settings for short spoken commands, each chosen by measuring word error rate and speed on
  // spoken lighting instructions:
  // - (no library dither: processRaw adds its own, see there);
  // - topn 16: sixteen Gaussians per codebook instead of four, the largest gain in accuracy for a
  //   doubling of the acoustic scoring time;
  // - remove_noise off: the spectral noise estimate starts on the first frames and harmed the
  //   words at the start of an utterance;
  // - lw 8: a language weight a little above the model's default, as the lighting model is narrow.
  std::vector<std::string> arguments = {"-hmm",          paths.acousticModel,
                                        "-lm",           paths.languageModel,
                                        "-dict",         paths.dictionary,
                                        "-samprate",     "16000",
                                        "-nfft",         "512",
                                        "-topn",         "16",
                                        "-remove_noise", "no",
                                        "-lw",           "8"};
  if (!paths.voiceProfile.empty()) {
    arguments.push_back("-mean");
    arguments.push_back(paths.voiceProfile);
  }
  for (const auto& [name, value] : tuning.arguments) setArgument(&arguments, name, value);
  // The pass that follows the speech serves the partial results alone, so it searches with the
  // library's own lighter settings; the final pass searches with ours.
  std::vector<std::string> liveArguments = arguments;
  if (tuning.finalPass) {
    for (const auto& [name, value] : tuning.liveArguments) setArgument(&liveArguments, name, value);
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
    if (!paths.voiceProfile.empty()) return withoutProfile();
    if (error) {
      *error = "The speech recogniser could not load its models from " + paths.acousticModel +
               ", " + paths.languageModel + " and " + paths.dictionary;
    }
    return nullptr;
  }
  auto decoder = std::unique_ptr<SphinxDecoder>(new SphinxDecoder(live, final, tuning));
  decoder->liveArguments_ = std::move(liveArguments);
  decoder->finalArguments_ = std::move(arguments);
  return decoder;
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
  if (ps_start_utt(decoder_) < 0) return false;
  const bool ok =
      audio_.empty() || ps_process_raw(decoder_, audio_.data(), audio_.size(), FALSE, FALSE) >= 0;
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
  ok = ok &&
       (audio_.empty() || ps_process_raw(final_, audio_.data(), audio_.size(), FALSE, FALSE) >= 0);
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
  constexpr std::size_t kBlock = 1600;
  while ((blockLevels_.size() + 1) * kBlock <= audio_.size()) {
    const std::size_t from = blockLevels_.size() * kBlock;
    double sum = 0.0;
    for (std::size_t i = from; i < from + kBlock; ++i) {
      sum += static_cast<double>(audio_[i]) * audio_[i];
    }
    blockLevels_.push_back(std::sqrt(sum / kBlock));
  }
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
  if (ps_start_utt(decoder_) < 0) return false;
  const bool ok =
      audio_.empty() || ps_process_raw(decoder_, audio_.data(), audio_.size(), FALSE, FALSE) >= 0;
  framesAtLastDecode_ = speechFrames();
  speechFramesSeen_ = framesAtLastDecode_;
  samplesWithoutSpeech_ = 0;
  return ok;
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
  if (ps_process_raw(decoder_, audio_.data() + start, count, FALSE, FALSE) < 0) return false;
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

}  // namespace transcriber::linux_backend
