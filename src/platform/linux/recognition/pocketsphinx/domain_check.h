// The check, in the final pass, that an utterance is a lighting instruction at all: the searches
// that hear it beside the lighting one, in the final pass's own decoder (so they share its
// acoustic model and dictionary), and the words it gives when the judge (domain_judge.h) finds
// that the utterance was no instruction.
//
// Used by one SphinxDecoder, on the thread that calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain_judge.h"

struct ps_decoder_s;

namespace tavrel::transcriber::linux_backend {

class SphinxDomainCheck {
 public:
  // Adds a phone loop over the phone language model to `decoder`, whose current search is the
  // lighting one. The general language model (at a path that stays valid for the check's life)
  // is loaded the first time it is needed, once `generalModelIntact` has said that the file is
  // the one the build recorded: it is ten times the size of everything else, and instructions
  // seldom need it. Nothing when the library refuses the phone model; *outOfMemory is set when it
  // ran out of memory doing so. The general search searches with `generalSettings` of its own
  // (sphinx_library::addWordSearch), the lighting search with the decoder's.
  static std::optional<SphinxDomainCheck> attach(
      ps_decoder_s* decoder, const std::string& phoneLanguageModel,
      const std::string& generalLanguageModel, std::function<bool()> generalModelIntact,
      DomainJudgeTuning tuning, std::vector<std::pair<std::string, double>> generalSettings,
      bool* outOfMemory);

  // What the utterance's final words are, given the lighting search's `words` and path score
  // over `count` samples of `audio` that it has just decoded, `speechFrames` of which the voice
  // detector took for speech: the lighting words, or the general model's. `beforeDecode` runs
  // before each further decode of the audio (it sets the decoder's cepstral mean). Leaves the
  // lighting search current. Nothing when the library ran out of memory (the decoder may then be
  // half changed), or when the general model was needed and is damaged (generalModelDamaged).
  std::optional<std::string> review(ps_decoder_s* decoder, const std::int16_t* audio,
                                    std::size_t count, int speechFrames, std::string words,
                                    int lightingScore, const std::function<void()>& beforeDecode);

  // The decoder was loaded again (ps_reinit), which drops every search but the lighting one: adds
  // the phone loop again, and the general model again when next needed. False when the library
  // refuses; *outOfMemory is set when it ran out of memory.
  bool reattach(ps_decoder_s* decoder, bool* outOfMemory);

  // A new utterance begins: nothing of the last one's reviews is reused.
  void newUtterance() {
    reviewed_.reset();
    last_ = Review{};
  }

  // The last review, for measurements: its scores, and the words of the searches that decoded.
  struct Review {
    DomainScores scores;
    std::string lightingWords;
    std::string generalWords;
    std::string phoneLoopWords;
  };
  const Review& lastReview() const { return last_; }
  // The general model was needed and its file is not the one the build recorded: the library
  // was not let near it, and no review can be completed.
  bool generalModelDamaged() const { return general_ == General::kDamaged; }
  // For measurements: every search decodes every utterance, whatever the judge says.
  void setDecodeEverything(bool on) { decodeEverything_ = on; }

 private:
  SphinxDomainCheck(std::string lightingSearch, std::string phoneLanguageModel,
                    std::string generalLanguageModel, std::function<bool()> generalModelIntact,
                    DomainJudgeTuning tuning,
                    std::vector<std::pair<std::string, double>> generalSettings)
      : lightingSearch_(std::move(lightingSearch)),
        phoneLanguageModel_(std::move(phoneLanguageModel)),
        generalLanguageModel_(std::move(generalLanguageModel)),
        generalModelIntact_(std::move(generalModelIntact)),
        tuning_(tuning),
        generalSettings_(std::move(generalSettings)) {}
  // The words for the lighting search's `words` by the judge's verdict, asking each search it
  // asks for.
  std::optional<std::string> judged(ps_decoder_s* decoder, const std::int16_t* audio,
                                    std::size_t count, std::string words,
                                    const std::function<void()>& beforeDecode);
  // What a search made of the audio: its words and its path score.
  struct Decoded {
    std::string words;
    int score = 0;
  };
  // Decodes the audio with the named search, or nothing when memory ran out. A search that fails
  // otherwise gives no words and the lowest scores.
  std::optional<Decoded> decodeWith(ps_decoder_s* decoder, const char* search,
                                    const std::int16_t* audio, std::size_t count,
                                    const std::function<void()>& beforeDecode);

  std::string lightingSearch_;
  std::string phoneLanguageModel_;
  std::string generalLanguageModel_;
  std::function<bool()> generalModelIntact_;
  // The general search: not yet loaded, loaded, refused by the library (the lighting words then
  // stand), or its file found damaged (the check fails).
  enum class General { kNotLoaded, kLoaded, kRefused, kDamaged } general_ = General::kNotLoaded;
  DomainJudgeTuning tuning_;
  std::vector<std::pair<std::string, double>> generalSettings_;
  Review last_;
  bool decodeEverything_ = false;
  // The lighting words of the utterance's last review and the words it gave for them. The final
  // pass runs again when the speech settles once more (often only the voice detector's hangover
  // has come since), and the same lighting words over the same speech get the same verdict: the
  // further searches cost the most when they are asked for at all.
  std::optional<std::pair<std::string, std::string>> reviewed_;
};

}  // namespace tavrel::transcriber::linux_backend
