#include "decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <type_traits>
#include <unordered_set>

#include "library.h"

namespace tavrel::transcriber::linux_backend {
namespace {

constexpr double kSampleRate = UtteranceLevels::kSampleRate;

static_assert(std::is_same_v<mfcc_t, float>, "the cepstral mean is adapted in single precision");

std::function<void()>& checkedHook() {
  static std::function<void()> hook;
  return hook;
}

cmn_t* cmnOf(ps_decoder_s* decoder) {
  return ps_get_feat(decoder)->cmn_struct;
}

// The text for a load that failed, when there is room left to write it; for want of memory, the
// system's text for that follows.
void noteLoadFailure(const SphinxModelPaths& paths, std::string* error, bool outOfMemory = false) {
  if (error == nullptr) return;
  try {
    *error = "The speech recogniser could not load its models from " + paths.acousticModel + ", " +
             paths.languageModel + " and " + paths.dictionary;
    if (outOfMemory) *error += ": " + std::generic_category().message(ENOMEM);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

void setSphinxCheckedHookForTesting(std::function<void()> hook) {
  checkedHook() = std::move(hook);
}

std::unique_ptr<SphinxDecoder> SphinxDecoder::create(const SphinxModelPaths& paths,
                                                     std::string* error, const SphinxTuning& tuning,
                                                     bool* outOfMemory) try {
  // Each model file is opened once and checked through that descriptor, and the library opens
  // the same descriptors again by their /proc/self/fd paths: a file replaced by rename after the
  // check (as a package upgrade replaces files) cannot reach it, where a damaged model would
  // crash it.
  auto opened = OpenModelFiles::open(paths, error);
  if (!opened) return nullptr;
  const auto files = std::make_shared<const OpenModelFiles>(std::move(*opened));
  // The grammar, read from the bytes that were checked; one that does not parse is a damaged
  // model file like any other.
  std::shared_ptr<const LightingGrammar> grammar;
  if (!paths.grammar.empty()) {
    std::string fault;
    std::optional<LightingGrammar> parsed = LightingGrammar::parse(files->grammarText(), &fault);
    if (!parsed) {
      if (error) *error = "Lighting grammar is malformed: " + paths.grammar + ": " + fault;
      return nullptr;
    }
    grammar = std::make_shared<const LightingGrammar>(std::move(*parsed));
  }
  // The library opens the voice profile by its path, and ends the process on a bad checksum: it
  // is given a sealed copy of the very bytes that passed the check. The decoder keeps the files
  // and the copy for as long as it lives, because a reload (noise removal switched on or off)
  // reads them again by the same paths. A profile that is not one for this model, that cannot be
  // copied, or that the library still refuses must not cost the user recognition: the model is
  // then loaded as it is.
  std::shared_ptr<const SealedVoiceProfile> profile;
  if (!paths.voiceProfile.empty()) {
    if (auto copy = SealedVoiceProfile::of(paths.voiceProfile)) {
      profile = std::make_shared<const SealedVoiceProfile>(std::move(*copy));
    }
  }
  if (checkedHook()) checkedHook()();
  sphinx_library::silenceLog();

  auto load = [&paths, &tuning, &files, &grammar](
                  std::shared_ptr<const SealedVoiceProfile> means,
                  std::string* loadError) -> std::unique_ptr<SphinxDecoder> {
    // Settings for short spoken commands, each chosen by measuring word error rate and speed on
    // spoken lighting instructions:
    // - (no library dither: processRaw adds its own, see there);
    // - topn 12: twelve Gaussians per codebook instead of the library's four, the largest gain in
    //   accuracy for the acoustic scoring time. Measured on the development lists (espeak-ng word
    //   error rate; festival kal / ked / slt; ordinary utterances taken for instructions, of
    //   1148): 8 gave 16.7%, 1.2 / 1.8 / 2.4%, 50; 10 gave 16.4%, 1.2 / 1.8 / 2.5%, 45; 12 gave
    //   16.1%, 1.0 / 1.9 / 2.5%, 46; 16 gave 16.2%, 1.2 / 1.9 / 2.5%, 49, at a tenth more CPU
    //   than 12. The domain check's margins were chosen at 16 and hold at 12;
    // - remove_noise off: the spectral noise estimate starts on the first frames and harmed the
    //   words at the start of an utterance;
    // - lw 8: a language weight a little above the model's default, as the lighting model is
    //   narrow.
    // The acoustic model's folder is named too, for any file of another model that ours lacks.
    std::vector<std::string> arguments = {
        "-hmm", paths.acousticModel, "-samprate", "16000", "-nfft", "512", "-topn",
        "12",   "-remove_noise",     "no",        "-lw",   "8"};
    for (const auto& [name, value] : files->arguments()) {
      sphinx_library::setArgument(&arguments, name, value);
    }
    if (means) sphinx_library::setArgument(&arguments, "-mean", means->path());
    // The pass that follows the speech serves the partial results alone, so it searches with the
    // library's own lighter settings and a dictionary of its own, which may leave out variants
    // that only the final pass needs; the final pass searches with ours.
    std::vector<std::string> liveArguments = arguments;
    if (tuning.finalPass && !files->liveDictionary().empty()) {
      sphinx_library::setArgument(&liveArguments, "-dict", files->liveDictionary());
    }
    for (const auto& [name, value] : tuning.arguments) {
      sphinx_library::setArgument(&arguments, name, value);
      sphinx_library::setArgument(&liveArguments, name, value);
    }
    if (tuning.finalPass) {
      for (const auto& [name, value] : tuning.liveArguments) {
        sphinx_library::setArgument(&liveArguments, name, value);
      }
    }
    // Null when the library refuses the models or runs out of memory loading them; the latter
    // is noted in `libraryOutOfMemory`.
    bool libraryOutOfMemory = false;
    auto init = [&libraryOutOfMemory](const std::vector<std::string>& args) -> ps_decoder_t* {
      const std::optional<cmd_ln_t*> config = sphinx_library::parseArguments(args);
      libraryOutOfMemory = libraryOutOfMemory || !config;
      if (!config || *config == nullptr) return nullptr;
      const std::optional<ps_decoder_t*> decoder = sphinx_library::init(*config);
      libraryOutOfMemory = libraryOutOfMemory || !decoder;
      if (!decoder) return nullptr;  // the configuration is left with what holds it
      cmd_ln_free_r(*config);        // the decoder holds its own reference
      return *decoder;
    };
    ps_decoder_t* live = init(liveArguments);
    // The final pass's phone loop hears context-independent phones only: a tenth of the cost of
    // all the triphones, and the lighting search is unaffected by it.
    if (tuning.finalPass && tuning.domainCheck && !files->phoneLanguageModel().empty()) {
      sphinx_library::setArgument(&arguments, "-allphone_ci", "yes");
    }
    ps_decoder_t* final = live != nullptr && tuning.finalPass ? init(arguments) : nullptr;
    if (live == nullptr || (tuning.finalPass && final == nullptr)) {
      if (live != nullptr) sphinx_library::free(live);
      if (libraryOutOfMemory) throw std::bad_alloc();
      noteLoadFailure(paths, loadError);
      return nullptr;
    }
    std::unique_ptr<SphinxDecoder> decoder;
    try {
      decoder = std::unique_ptr<SphinxDecoder>(new SphinxDecoder(live, final, tuning));
    } catch (const std::bad_alloc&) {
      sphinx_library::free(live);
      if (final != nullptr) sphinx_library::free(final);
      throw;
    }
    if (final != nullptr && tuning.domainCheck && !files->phoneLanguageModel().empty()) {
      bool attachOutOfMemory = false;
      decoder->domainCheck_ = SphinxDomainCheck::attach(
          final, files->phoneLanguageModel(), files->generalLanguageModel(),
          [files] { return files->generalLanguageModelIntact(); }, tuning.domainJudge,
          tuning.generalSearchSettings, &attachOutOfMemory);
      if (attachOutOfMemory) throw std::bad_alloc();
      if (!decoder->domainCheck_) {
        noteLoadFailure(paths, loadError);
        return nullptr;
      }
      decoder->domainCheck_->setDecodeEverything(tuning.domainDecodeEverything);
    }
    decoder->liveArguments_ = std::move(liveArguments);
    decoder->finalArguments_ = std::move(arguments);
    decoder->modelFiles_ = files;
    decoder->profileCopy_ = std::move(means);
    decoder->grammar_ = grammar;
    return decoder;
  };
  if (profile) {
    if (auto decoder = load(profile, nullptr)) return decoder;
  }
  return load(nullptr, error);
} catch (const std::bad_alloc&) {
  if (outOfMemory != nullptr) *outOfMemory = true;
  noteLoadFailure(paths, error, true);
  return nullptr;
}

SphinxDecoder::SphinxDecoder(ps_decoder_s* live, ps_decoder_s* final, SphinxTuning tuning)
    : decoder_(live), final_(final), tuning_(std::move(tuning)) {
  cmn_t* cmn = cmnOf(decoder_);
  std::vector<mfcc_t> mean(static_cast<std::size_t>(cmn->veclen));
  cmn_live_get(cmn, mean.data());
  modelMean_.assign(mean.begin(), mean.end());
}

SphinxDecoder::~SphinxDecoder() {
  if (libraryFailed_) return;
  if (utterance_.open && !sphinx_library::endUtterance(decoder_)) return;
  sphinx_library::free(decoder_);
  if (final_ != nullptr) sphinx_library::free(final_);
}

template <typename Step>
bool SphinxDecoder::unlessFailed(Step&& step) {
  if (failed_) return false;
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return fail();
  }
}

bool SphinxDecoder::fail() const {
  failed_ = true;
  return false;
}

bool SphinxDecoder::failDamagedModel() {
  modelsDamaged_ = true;
  return fail();
}

bool SphinxDecoder::libraryFailed() const {
  libraryFailed_ = true;
  return fail();
}

bool SphinxDecoder::succeeded(const std::optional<int>& result) const {
  if (!result) return libraryFailed();
  return *result >= 0;
}

// The cepstral mean normalises away the microphone and the room. The library estimates it over
// whole utterances and carries it into the next, which leaves the first utterance of a run with
// the model's generic mean. Here each utterance starts from the model's mean with empty
// statistics; the statistics then gather the utterance's own speech frames.
void SphinxDecoder::resetMean() {
  setMean(decoder_, std::vector<float>(modelMean_.begin(), modelMean_.end()));
}

// The library sets a mean as if 500 frames had shown it, and goes on from those; here only the
// utterance's own speech frames count (weighed against the model's mean in utteranceMean), and
// their count is the utterance's count of speech frames, so the statistics start empty.
void SphinxDecoder::setMean(ps_decoder_s* decoder, const std::vector<float>& mean) {
  cmn_t* cmn = cmnOf(decoder);
  cmn_live_set(cmn, mean.data());
  std::fill(cmn->sum, cmn->sum + cmn->veclen, mfcc_t{0});
  cmn->nframe = 0;
}

int SphinxDecoder::speechFrames() const {
  return cmnOf(decoder_)->nframe;
}

// The mean of the utterance's speech so far, weighed against the model's as if the model's mean
// had been seen for `prior` frames.
std::vector<float> SphinxDecoder::utteranceMean(double prior) const {
  const cmn_t* cmn = cmnOf(decoder_);
  const double frames = static_cast<double>(cmn->nframe);
  std::vector<mfcc_t> mean(static_cast<std::size_t>(cmn->veclen));
  for (std::size_t i = 0; i < mean.size(); ++i) {
    mean[i] = static_cast<mfcc_t>((prior * modelMean_[i] + static_cast<double>(cmn->sum[i])) /
                                  (prior + frames));
  }
  return mean;
}

// Moves the mean to the utterance's speech so far and decodes the utterance again from its start
// with it.
bool SphinxDecoder::redecode() {
  const std::vector<mfcc_t> mean = utteranceMean(tuning_.priorFrames);
  ++utterance_.restarts;
  // Ending the utterance updates the library's mean from its statistics; ours is set after.
  if (!sphinx_library::endUtterance(decoder_)) return libraryFailed();
  setMean(decoder_, mean);
  return decodeFromStart();
}

// Decodes the utterance's audio so far again from its start, in a search just begun.
bool SphinxDecoder::decodeFromStart() {
  if (!succeeded(sphinx_library::startUtterance(decoder_))) return false;
  const auto& audio = utterance_.audio;
  const std::size_t from = utterance_.soundFrom.value_or(audio.size());
  const bool ok = from == audio.size() || succeeded(sphinx_library::processRaw(
                                              decoder_, audio.data() + from, audio.size() - from));
  if (failed_) return false;
  utterance_.speechFramesSeen = speechFrames();
  utterance_.samplesWithoutSpeech = 0;
  return ok;
}

bool SphinxDecoder::startUtterance() {
  return unlessFailed([&] { return doStartUtterance(); });
}

bool SphinxDecoder::doStartUtterance() {
  if (utterance_.open) doEndUtterance();
  if (failed_) return false;
  if (noiseRemoval_ && !setNoiseRemoval(false)) return false;
  utterance_ = Utterance{};
  if (domainCheck_) domainCheck_->newUtterance();
  resetMean();
  // The voice detector's noise estimate lives across utterances; each one starts from none, as in
  // a process that has just loaded its models, so that an utterance is heard the same whatever
  // came before it.
  if (!sphinx_library::startStream(decoder_)) return libraryFailed();
  if (final_ != nullptr && !sphinx_library::startStream(final_)) return libraryFailed();
  utterance_.open = succeeded(sphinx_library::startUtterance(decoder_));
  return utterance_.open;
}

// The final pass: the whole utterance so far decoded once more, from its start, by the decoder
// with the full search, with the cepstral mean over all its speech frames (weighed against the
// model's). The following pass is left as it is and goes on with the audio that follows.
bool SphinxDecoder::decodeToTheEnd() {
  setMean(final_, utteranceMean(tuning_.finalPriorFrames));
  const auto& audio = utterance_.audio;
  const std::size_t from = utterance_.soundFrom.value_or(audio.size());
  const bool ok =
      succeeded(sphinx_library::decodeUtterance(final_, audio.data() + from, audio.size() - from));
  if (failed_) return false;
  std::optional<std::string> words = finalHypothesis();
  if (!words) return false;
  // The lighting words stand only when the utterance was a lighting instruction at all. Words
  // that the lighting grammar refuses are no instruction a host could act on, and stand as they
  // are; so do the words under noise removal, as the check's margins were chosen on clean speech.
  const bool instruction = !grammar_ || (!words->empty() && grammar_->accepts(*words));
  if (ok && domainCheck_ && !noiseRemoval_ && instruction) {
    const auto scored = sphinx_library::scoredHypothesis(final_);
    if (!scored) return libraryFailed();
    words = domainCheck_->review(
        final_, audio.data() + from, audio.size() - from, speechFrames(), std::move(*words),
        scored->second, [this] { setMean(final_, utteranceMean(tuning_.finalPriorFrames)); });
    if (!words) return domainCheck_->generalModelDamaged() ? failDamagedModel() : libraryFailed();
  }
  utterance_.fixedHypothesis = std::move(words);
  return ok;
}

// The final pass's result: its best hypothesis, unless the lighting grammar refuses it and
// accepts one of the next best (see SphinxTuning::grammarCandidates).
std::optional<std::string> SphinxDecoder::finalHypothesis() const {
  std::optional<std::string> best = hypothesisOf(final_);
  if (!best || best->empty() || !grammar_ || tuning_.grammarCandidates <= 0 ||
      grammar_->accepts(*best)) {
    return best;
  }
  // The list holds the same words many times over, in other segmentations or with other
  // fillers; each text is weighed once.
  std::unordered_set<std::string> refused = {*best};
  std::optional<std::string> chosen;
  std::optional<int> bestScore;
  const std::optional<bool> found = sphinx_library::nbest(
      final_, static_cast<std::size_t>(tuning_.grammarCandidates),
      [&](const char* text, int score) {
        if (!bestScore) bestScore = score;
        // A hypothesis far less likely than the best is no reading of the same sound: taking it
        // would make ordinary speech an instruction.
        if (static_cast<double>(*bestScore) - score > tuning_.grammarScoreGap) return true;
        if (text == nullptr) return false;
        std::string words = sphinx_library::wordsOf(text);
        if (words.empty() || !refused.insert(words).second || !grammar_->accepts(words)) {
          return false;
        }
        chosen = std::move(words);
        return true;
      });
  if (found.value_or(false) && !chosen) return best;
  if (!found) {
    libraryFailed();
    return std::nullopt;
  }
  return *found ? chosen : best;
}

// How long the speech has paused: samples fed since this call's speech frames. A call whose audio
// brought speech frames is no pause, also when that speech made the utterance be decoded again
// from its start (which counts the frames afresh, so that the count alone would not show them).
void SphinxDecoder::countPause(bool heardSpeech, std::size_t count) {
  Utterance& u = utterance_;
  if (heardSpeech) {
    u.speechFramesSeen = speechFrames();
    u.samplesWithoutSpeech = 0;
  } else {
    u.samplesWithoutSpeech += count;
  }
}

// The speech has paused: the utterance is decoded to its end now and the result kept, so that
// the end of the audio finds it ready. The pass that follows the speech goes on; should speech
// come after all, the kept result is dropped and the next pause, or the end, decodes again.
bool SphinxDecoder::settle() {
  bool ok = true;
  if (final_ != nullptr) {
    ok = decodeToTheEnd();
  } else {
    std::optional<std::string> words = hypothesisOf(decoder_);
    if (!words) return false;
    utterance_.fixedHypothesis = std::move(words);
  }
  if (failed_) return false;
  utterance_.settled = true;
  utterance_.framesAtSettle = speechFrames();
  ++utterance_.settles;
  return ok;
}

// Reloads both decoders with the library's noise removal on or off; outside an utterance only.
bool SphinxDecoder::setNoiseRemoval(bool on) {
  auto reload = [this, on](ps_decoder_s* decoder, std::vector<std::string> arguments) {
    if (decoder == nullptr) return true;
    sphinx_library::setArgument(&arguments, "-remove_noise", on ? "yes" : "no");
    const std::optional<cmd_ln_t*> config = sphinx_library::parseArguments(std::move(arguments));
    if (!config) return libraryFailed();
    if (*config == nullptr) return false;
    const std::optional<int> reloaded = sphinx_library::reinit(decoder, *config);
    if (!reloaded) return libraryFailed();  // the configuration is left with what holds it
    cmd_ln_free_r(*config);                 // the decoder holds its own reference
    return *reloaded >= 0;
  };
  noiseRemoval_ = on;
  if (!reload(decoder_, liveArguments_) || !reload(final_, finalArguments_)) return false;
  // A reload keeps the lighting search alone.
  bool outOfMemory = false;
  if (domainCheck_ && !domainCheck_->reattach(final_, &outOfMemory)) {
    return outOfMemory ? libraryFailed() : false;
  }
  return true;
}

// The utterance heard again from its start, as if it had just begun (its search was ended): the
// mean of the model, the statistics gathered afresh.
bool SphinxDecoder::decodeAgainWithModelMean() {
  resetMean();
  return decodeFromStart();
}

bool SphinxDecoder::processRaw(const std::int16_t* samples, std::size_t count) {
  return unlessFailed([&] { return doProcessRaw(samples, count); });
}

bool SphinxDecoder::doProcessRaw(const std::int16_t* samples, std::size_t count) {
  Utterance& u = utterance_;
  if (!u.open) return false;
  if (count == 0) return true;
  // A least-significant-bit noise keeps the filterbank away from log(0) on digital silence, which
  // otherwise throws the voice detector and the cepstral mean off. The library's own dither draws
  // on one process-wide generator, shared by all decoders without a lock; this one belongs to
  // the decoder and restarts with each utterance, so results repeat exactly.
  const std::size_t start = u.audio.size();
  u.audio.resize(start + count);
  for (std::size_t i = 0; i < count; ++i) {
    u.ditherState = u.ditherState * 1664525u + 1013904223u;
    const int noise = (u.ditherState >> 30) == 0 ? 1 : 0;  // +1 on a quarter of the samples
    u.audio[start + i] = static_cast<std::int16_t>(std::clamp(samples[i] + noise, -32768, 32767));
  }
  u.levels.add(u.audio.data() + start, count);
  std::size_t from = start;
  if (!u.soundFrom) {
    u.soundFrom = u.levels.soundStart();
    if (!u.soundFrom) return true;
    from = *u.soundFrom;
  }
  if (!succeeded(
          sphinx_library::processRaw(decoder_, u.audio.data() + from, u.audio.size() - from))) {
    return false;
  }
  // Taken before a restart or a reload, which count the speech frames afresh.
  const bool heardSpeech = speechFrames() != u.speechFramesSeen;
  if (!u.noiseDecided && speechFrames() >= tuning_.noiseDecisionFrames) {
    const std::optional<bool> removal = u.levels.wantsNoiseRemoval(tuning_.noiseRemovalBelowDb);
    u.noiseDecided = removal.has_value();
    if (removal.value_or(false)) {
      // Both decoders hear the utterance with noise removal from its start.
      if (!sphinx_library::endUtterance(decoder_)) return libraryFailed();
      if (!setNoiseRemoval(true) || !decodeAgainWithModelMean()) return false;
    }
  }
  if (u.settled) {
    if (speechFrames() == u.framesAtSettle) return true;
    u.settled = false;
    u.fixedHypothesis.reset();
  }

  bool ok = true;
  const auto& restartAt = tuning_.restartFrames;
  while (u.nextRestart < restartAt.size() && speechFrames() >= restartAt[u.nextRestart]) {
    ++u.nextRestart;
    ok = redecode() && ok;
    if (failed_) return false;
  }
  countPause(heardSpeech, count);
  const bool paused =
      tuning_.settledSeconds >= 0.0 && u.settles < tuning_.settleLimit && speechFrames() > 0 &&
      static_cast<double>(u.samplesWithoutSpeech) >= tuning_.settledSeconds * kSampleRate;
  if (paused) ok = settle() && ok;
  return ok && !failed_;
}

std::string SphinxDecoder::hypothesis() const {
  if (failed_) return {};
  try {
    if (utterance_.fixedHypothesis) return *utterance_.fixedHypothesis;
    return hypothesisOf(decoder_).value_or(std::string());
  } catch (const std::bad_alloc&) {
    fail();
    return {};
  }
}

std::optional<std::string> SphinxDecoder::hypothesisOf(ps_decoder_s* decoder) const {
  const std::optional<const char*> hyp = sphinx_library::hypothesis(decoder);
  if (!hyp) {
    libraryFailed();
    return std::nullopt;
  }
  return sphinx_library::wordsOf(*hyp);
}

bool SphinxDecoder::endUtterance() {
  return unlessFailed([&] { return doEndUtterance(); });
}

bool SphinxDecoder::doEndUtterance() {
  if (!utterance_.open) return false;
  utterance_.open = false;
  bool ok = succeeded(sphinx_library::endUtterance(decoder_));
  if (failed_) return false;
  if (utterance_.settled) {
    // No speech came after the pause: the settled result is the final one.
    utterance_.settled = false;
    return ok;
  }
  if (final_ != nullptr) {
    ok = decodeToTheEnd() && ok;
  } else {
    std::optional<std::string> words = hypothesisOf(decoder_);
    if (!words) return false;
    utterance_.fixedHypothesis = std::move(words);
  }
  return ok && !failed_;
}

double SphinxDecoder::secondsProcessed() const {
  return static_cast<double>(utterance_.audio.size()) / kSampleRate;
}

}  // namespace tavrel::transcriber::linux_backend
