#include "domain_check.h"

#include <pocketsphinx.h>

#include <limits>
#include <utility>

#include "library.h"

namespace tavrel::transcriber::linux_backend {
namespace {

// The name the library gives the search of the decoder's own -lm (its PS_DEFAULT_SEARCH, in a
// header it does not install). Asking the library for the current search's name instead leaks an
// iterator in this version.
constexpr const char* kLightingSearch = "_default";
constexpr const char* kPhoneLoopSearch = "phone-loop";
constexpr const char* kGeneralSearch = "general";

}  // namespace

std::optional<SphinxDomainCheck> SphinxDomainCheck::attach(
    ps_decoder_s* decoder, const std::string& phoneLanguageModel,
    const std::string& generalLanguageModel, std::function<bool()> generalModelIntact,
    DomainJudgeTuning tuning, std::vector<std::pair<std::string, double>> generalSettings,
    bool* outOfMemory) {
  SphinxDomainCheck check(kLightingSearch, phoneLanguageModel, generalLanguageModel,
                          std::move(generalModelIntact), tuning, std::move(generalSettings));
  if (!check.reattach(decoder, outOfMemory)) return std::nullopt;
  return check;
}

bool SphinxDomainCheck::reattach(ps_decoder_s* decoder, bool* outOfMemory) {
  *outOfMemory = false;
  general_ = General::kNotLoaded;
  reviewed_.reset();
  const std::optional<int> phones =
      sphinx_library::addPhoneLoopSearch(decoder, kPhoneLoopSearch, phoneLanguageModel_);
  if (!phones) *outOfMemory = true;
  if (!phones || *phones < 0) return false;
  // Adding a search may make it the current one.
  return ps_set_search(decoder, lightingSearch_.c_str()) >= 0;
}

std::optional<SphinxDomainCheck::Decoded> SphinxDomainCheck::decodeWith(
    ps_decoder_s* decoder, const char* search, const std::int16_t* audio, std::size_t count,
    const std::function<void()>& beforeDecode) {
  constexpr int kLowest = std::numeric_limits<int>::min() / 2;
  const Decoded nothing{std::string(), kLowest};
  if (ps_set_search(decoder, search) < 0) return nothing;
  beforeDecode();
  const std::optional<int> decoded = sphinx_library::decodeUtterance(decoder, audio, count);
  if (!decoded) return std::nullopt;
  const auto hypothesis = sphinx_library::scoredHypothesis(decoder);
  if (!hypothesis) return std::nullopt;
  if (*decoded < 0 || hypothesis->first == nullptr) return nothing;
  return Decoded{sphinx_library::wordsOf(hypothesis->first), hypothesis->second};
}

std::optional<std::string> SphinxDomainCheck::review(ps_decoder_s* decoder,
                                                     const std::int16_t* audio, std::size_t count,
                                                     int speechFrames, std::string words,
                                                     int lightingScore,
                                                     const std::function<void()>& beforeDecode) {
  last_ = Review{};
  DomainScores& scores = last_.scores;
  scores.frames = static_cast<int>(count / 160);
  scores.speechFrames = speechFrames;
  scores.lighting = lightingScore;
  last_.lightingWords = words;
  if (words.empty() || scores.frames == 0) return words;
  if (reviewed_ && reviewed_->first == words && !decodeEverything_) return reviewed_->second;
  std::optional<std::string> given = judged(decoder, audio, count, std::move(words), beforeDecode);
  if (given) reviewed_.emplace(last_.lightingWords, *given);
  return given;
}

std::optional<std::string> SphinxDomainCheck::judged(ps_decoder_s* decoder,
                                                     const std::int16_t* audio, std::size_t count,
                                                     std::string words,
                                                     const std::function<void()>& beforeDecode) {
  DomainScores& scores = last_.scores;
  const std::optional<int> posterior = sphinx_library::posterior(decoder);
  if (!posterior) return std::nullopt;
  scores.posterior = *posterior;
  const std::optional<int> phones = sphinx_library::phonesOf(decoder, words);
  if (!phones) return std::nullopt;
  scores.lightingPhones = *phones;
  struct Restore {
    ps_decoder_s* decoder;
    const std::string& search;
    ~Restore() { ps_set_search(decoder, search.c_str()); }
  } restore{decoder, lightingSearch_};

  // Each search the judge asks for decodes the audio once; for measurements, every search does.
  for (;;) {
    DomainVerdict verdict = judgeDomain(scores, tuning_);
    if (decodeEverything_ && !scores.phoneLoop) {
      verdict = DomainVerdict::kAskPhoneLoop;
    } else if (decodeEverything_ && !scores.general && general_ != General::kRefused) {
      verdict = DomainVerdict::kAskGeneral;
    }
    switch (verdict) {
      case DomainVerdict::kLighting:
        return words;
      case DomainVerdict::kGeneral:
        return last_.generalWords;
      case DomainVerdict::kAskPhoneLoop: {
        const auto loop = decodeWith(decoder, kPhoneLoopSearch, audio, count, beforeDecode);
        if (!loop) return std::nullopt;
        // The library keeps the phone loop's segments until its next hypothesis and never frees
        // them with the search: an empty utterance's hypothesis frees them now.
        if (!decodeWith(decoder, kPhoneLoopSearch, audio, 0, beforeDecode)) return std::nullopt;
        scores.phoneLoop = loop->score;
        last_.phoneLoopWords = loop->words;
        break;
      }
      case DomainVerdict::kAskGeneral: {
        if (general_ == General::kNotLoaded && generalModelIntact_ && !generalModelIntact_()) {
          general_ = General::kDamaged;
        }
        if (general_ == General::kDamaged) return std::nullopt;
        if (general_ == General::kNotLoaded) {
          const std::optional<int> added = sphinx_library::addWordSearch(
              decoder, kGeneralSearch, generalLanguageModel_, generalSettings_);
          if (!added) return std::nullopt;
          general_ = *added >= 0 ? General::kLoaded : General::kRefused;
        }
        if (general_ == General::kRefused) return words;
        const auto general = decodeWith(decoder, kGeneralSearch, audio, count, beforeDecode);
        if (!general) return std::nullopt;
        scores.general = general->score;
        last_.generalWords = general->words;
        break;
      }
    }
  }
}

}  // namespace tavrel::transcriber::linux_backend
