// Offline speech recognition over pocketsphinx: one decoder for 16 kHz mono 16-bit audio, with the
// lighting language model and its pronunciation dictionary that the build produces.
//
// A SphinxDecoder is not shared between threads: one thread at a time calls its members (any
// thread; it keeps no thread affinity). Separate decoders may run on separate threads at once.
// Nothing in here writes to standard error or standard output: the library's own log is silenced
// process-wide before the first decoder loads. No member throws: a failed allocation, in the
// library or here, is a failure like any other, and the decoder refuses every call after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain_check.h"
#include "domain_judge.h"
#include "lighting_grammar.h"
#include "model_files.h"
#include "utterance_levels.h"
#include "voice_profile.h"

// The decoder's C type, kept out of this header so that users need no pocketsphinx include path.
struct ps_decoder_s;

namespace tavrel::transcriber::linux_backend {

// For tests: runs on the loading thread after the model files and the voice profile have been
// checked and before the library opens them. Set it only while no decoder is being created.
void setSphinxCheckedHookForTesting(std::function<void()> hook);

// How the decoder searches and adapts. The defaults are the measured choice; other values exist
// for the measurements that chose them.
struct SphinxTuning {
  // Further decoder arguments as (name, value); one of ours by the same name is replaced.
  std::vector<std::pair<std::string, std::string>> arguments;
  // Cepstral mean adaptation within an utterance. Every utterance starts from the acoustic model's
  // mean; when the utterance reaches each of these counts of speech frames (10 ms each), the mean
  // moves towards what the utterance has shown so far and the utterance is decoded again from its
  // start (by the decoder that follows the speech), which mends the partial results early on. The
  // final result comes from the final pass, which these leave unchanged; a second restart at 150
  // frames cost a tenth of the CPU for partials alone.
  std::vector<int> restartFrames = {50};
  // Weight of the model's mean, in frames, against the utterance's own frames: an utterance of a
  // few words is too short to give its mean alone without the words' own colouring.
  double priorFrames = 60.0;
  // The same weight in the final pass, which hears the utterance whole; the partial results keep
  // priorFrames. Measured on every other development instruction in espeak-ng's voices (word
  // error rate): 0 frames, the utterance's own mean alone, 21.2%; 60 frames 17.2%; 120 frames
  // 18.5%; 250 frames 22.7%. Even a whole utterance is too short for its own mean.
  double finalPriorFrames = 60.0;
  // At the end of the utterance (or when it settles), decode it once more from its start with the
  // mean over all its speech frames, in a decoder of its own with the full search; the decoder
  // that follows the speech then serves the partial results only.
  bool finalPass = true;
  // Arguments of the decoder that follows the speech, over `arguments`, when there is a final
  // pass: the library's default of four Gaussians per codebook and the first search pass alone
  // (no flat-lexicon pass, no lattice). Its results are the partial ones; they cost a third of a
  // full pass. Its voice detector ends the speech after 0.3 s of quiet instead of 0.5 s, so that
  // the utterance settles that much sooner after the last word (the same words on the development
  // set).
  std::vector<std::pair<std::string, std::string>> liveArguments = {
      {"-topn", "4"}, {"-fwdflat", "no"}, {"-bestpath", "no"}, {"-vad_postspeech", "30"}};
  // Seconds without a new speech frame after which the utterance is decoded to its end already
  // (the final pass), while the audio goes on: the end of the audio then finds the result ready.
  // More speech after that drops the result, and the next pause or the end decodes again. The
  // count starts after the voice detector's own hangover of half a second after the speech.
  // Negative: everything waits for the end of the utterance.
  double settledSeconds = 0.1;
  // Settling at most this often per utterance. Noise that the voice detector takes for speech now
  // and then would otherwise have the whole utterance decoded again after every burst; after the
  // last settling the work waits for the end of the utterance.
  int settleLimit = 3;
  // The treatment of a noise floor. From this count of speech frames on, the level of the
  // quietest tenth of a second is weighed against the speech (the tenths 6 dB louder) once half a
  // second of it has come: a floor less than noiseRemovalBelowDb below the speech (and not digital
  // silence) has both decoders reloaded with the library's noise removal and the utterance decoded
  // again from its start (UtteranceLevels::wantsNoiseRemoval). Chosen on the development set:
  // noise removal lowered the word error rate on white and pink noise floors at 20 and 10 dB, and
  // raised it on clean speech; at 30 dB it changed little. 0: never.
  int noiseDecisionFrames = 50;
  double noiseRemovalBelowDb = 25.0;
  // The lighting grammar's say in the final result: when the final pass's best hypothesis is not
  // a sentence of the grammar, the first of its next best (the n-best list over its lattice, up
  // to this many) that is one becomes the final result; when none is, the best one stands. An
  // empty best hypothesis (nothing heard) always stands. 0: the best one always stands.
  int grammarCandidates = 50;
  // ...and only those whose path score is at most this far below the list's best (the library's
  // log units): further down the list the words are no longer a reading of the same sound, and
  // ordinary speech would become an instruction. Chosen on the development lists with the domain
  // check below: without a bound 13 of 350 ordinary utterances came out as sentences of the
  // grammar, with 150 five (300: seven), while the instructions' word error rate in espeak-ng's
  // voices rose from 17.2% to 17.9% (no choice at all: 18.6%); festival's voices were unchanged.
  double grammarScoreGap = 150.0;
  // The check that the utterance is a lighting instruction at all (domain_check.h), in
  // the final pass, when the model paths name the general models. Off: the lighting words always
  // stand.
  bool domainCheck = true;
  DomainJudgeTuning domainJudge;
  // The general search's own beams (sphinx_library::kWordSearchOwnSettings), over the final
  // pass's: it hears a large vocabulary after the lighting search has decoded, while the host
  // waits for the final result. With the library's beams its decode of an instruction of about two
  // seconds took 0.44 s of CPU (one core, the mean of twelve), enough to make such finals late;
  // with these 0.29 s. Measured on the development lists (espeak-ng word error rate; ordinary
  // utterances taken for instructions, of 1148; CPU per general decode, thirteen decoding at
  // once): the library's 1e-48 / 1e-48 / 7e-29 gave 16.1%, 46, 0.53 s; 1e-35 / 1e-35 / 1e-25
  // 16.1%, 44, 0.31 s; these 16.2%, 36, 0.28 s; 1e-40 / 1e-40 / 1e-20 16.3%, 35; a word beam of
  // 1e-18 16.5%, 32, of 1e-15 17.2%, 28; 1e-30 / 1e-30 / 1e-20 16.6%, 40, 0.20 s; 1e-32 / 1e-32
  // / 1e-22 16.5%, 40. Festival's voices were unchanged by every one. A narrower word beam leaves
  // fewer words in the general lattice, and its path wins more often.
  std::vector<std::pair<std::string, double>> generalSearchSettings = {
      {"-beam", 1e-35}, {"-pbeam", 1e-35}, {"-wbeam", 1e-20}};
  // For measurements: the check decodes with every search whatever its verdict.
  bool domainDecodeEverything = false;
};

class SphinxDecoder {
 public:
  // Checks the models against their manifest (about 5 ms; the general model's digest waits until
  // it is needed, see OpenModelFiles), reads the lighting grammar when the paths name one, and
  // loads the models into its two decoders, the one that follows the speech and the one of the
  // final pass (the heavy part: about 50 ms of CPU from a warm file cache, with or without a voice
  // profile). Returns nullptr and a readable description in *error (when
  // given) when a model file is missing, unreadable, not the one the manifest records, or
  // malformed (the grammar too), or when memory runs out while loading; in the last case alone
  // *outOfMemory (when given) is set, so that a machine out of memory never reads as damaged
  // models. The library reads the model files through the descriptors they were checked through,
  // the grammar is read from the very bytes that were checked, and the voice profile from a sealed
  // copy in memory of the very bytes that were checked, so a file replaced meanwhile on disk
  // cannot reach either.
  static std::unique_ptr<SphinxDecoder> create(const SphinxModelPaths& paths,
                                               std::string* error = nullptr,
                                               const SphinxTuning& tuning = {},
                                               bool* outOfMemory = nullptr);

  ~SphinxDecoder();
  SphinxDecoder(const SphinxDecoder&) = delete;
  SphinxDecoder& operator=(const SphinxDecoder&) = delete;

  // Begins an utterance; ends one still open first. Each utterance starts afresh, with nothing
  // carried over from the one before. Returns false when the decoder refuses.
  bool startUtterance();
  // Feeds 16 kHz mono samples to the open utterance. Returns false when no utterance is open or the
  // decoder fails. The utterance's audio is kept until the next one starts, for decoding it again.
  bool processRaw(const std::int16_t* samples, std::size_t count);
  // The best hypothesis so far: words separated by single spaces, fillers left out; "" when none,
  // or when memory ran out for it (the decoder has then failed, and its next call says so). After
  // endUtterance it is the final hypothesis of that utterance.
  std::string hypothesis() const;
  // Ends the open utterance and runs the final search passes. Returns false when none was open or
  // the decoder fails.
  bool endUtterance();

  // The decoder has failed (memory ran out in it, say) and refuses every later call; a hypothesis
  // read then is not one.
  bool failed() const { return failed_; }
  // The decoder failed because a model file that is checked only when first needed (the general
  // model, see OpenModelFiles) turned out to differ from the one the build recorded: the models
  // are damaged, as when a load finds them so.
  bool modelsDamaged() const { return modelsDamaged_; }
  bool inUtterance() const { return utterance_.open; }
  // The speech has paused and the open utterance's result is already final, unless more speech
  // follows.
  bool settled() const { return utterance_.settled; }
  // Times the current or last utterance settled.
  int settles() const { return utterance_.settles; }
  // Seconds of audio fed to the current or last utterance.
  double secondsProcessed() const;
  // Times the current or last utterance was decoded again from its start.
  int restarts() const { return utterance_.restarts; }
  // The current or last utterance is heard with the library's noise removal (see SphinxTuning).
  bool noiseRemoval() const { return noiseRemoval_; }
  // The last final pass's domain check (nothing decoded without one), for measurements.
  SphinxDomainCheck::Review domainReview() const {
    return domainCheck_ ? domainCheck_->lastReview() : SphinxDomainCheck::Review{};
  }

 private:
  // Everything one utterance gathers; a new utterance replaces it whole.
  struct Utterance {
    bool open = false;
    std::vector<std::int16_t> audio;  // the utterance so far, with its dither
    std::uint32_t ditherState = 1;
    UtteranceLevels levels;
    // Where the decoders begin to hear the utterance: shortly before its first sound; unset before.
    std::optional<std::size_t> soundFrom;
    bool noiseDecided = false;
    std::size_t nextRestart = 0;           // index into tuning_.restartFrames
    int speechFramesSeen = 0;              // speech frames after the last call
    std::size_t samplesWithoutSpeech = 0;  // samples fed since their count last grew
    int restarts = 0;
    // After a pause in the speech the utterance is settled: its result is kept in fixedHypothesis
    // until speech frames come after the framesAtSettle that it covers.
    bool settled = false;
    int framesAtSettle = 0;
    int settles = 0;
    std::optional<std::string> fixedHypothesis;  // also the final result after endUtterance
  };

  SphinxDecoder(ps_decoder_s* live, ps_decoder_s* final, SphinxTuning tuning);
  // Runs a step of the public members: refused once the decoder has failed, and failing it when
  // memory runs out.
  template <typename Step>
  bool unlessFailed(Step&& step);
  bool doStartUtterance();
  bool doProcessRaw(const std::int16_t* samples, std::size_t count);
  bool doEndUtterance();
  // Marks the decoder failed and returns false.
  bool fail() const;
  // The library ran out of memory inside a call: marks the decoder failed and returns false.
  bool libraryFailed() const;
  // A model file was found damaged when first needed: marks the decoder failed and returns false.
  bool failDamagedModel();
  // A library call's result as success or failure; out of memory fails the decoder.
  bool succeeded(const std::optional<int>& result) const;
  void setMean(ps_decoder_s* decoder, const std::vector<float>& mean);
  void resetMean();
  std::vector<float> utteranceMean(double priorFrames) const;
  bool redecode();
  bool setNoiseRemoval(bool on);
  bool decodeAgainWithModelMean();
  bool decodeFromStart();
  bool decodeToTheEnd();
  bool settle();
  void countPause(bool heardSpeech, std::size_t count);
  int speechFrames() const;
  std::optional<std::string> hypothesisOf(ps_decoder_s* decoder) const;
  std::optional<std::string> finalHypothesis() const;

  ps_decoder_s* decoder_;  // follows the speech: partial results, voice detection, statistics
  ps_decoder_s* final_;    // the final pass; null without one
  SphinxTuning tuning_;
  std::vector<std::string> liveArguments_;  // the command lines of the two decoders
  std::vector<std::string> finalArguments_;
  // The model files and the sealed copy of the voice profile that both command lines name, kept
  // open while they may be loaded again.
  std::shared_ptr<const OpenModelFiles> modelFiles_;
  std::shared_ptr<const SealedVoiceProfile> profileCopy_;
  std::shared_ptr<const LightingGrammar> grammar_;  // null: the paths named none
  bool noiseRemoval_ = false;                       // both decoders were loaded with it
  // A call failed for want of memory, or a model file was found damaged: the decoder refuses
  // every call from then on. When memory ran out in the library's call, its decoders may be half
  // changed, so they are not even freed but left to the end of the process.
  mutable bool failed_ = false;
  mutable bool libraryFailed_ = false;
  bool modelsDamaged_ = false;
  std::vector<double> modelMean_;                 // the acoustic model's cepstral mean
  std::optional<SphinxDomainCheck> domainCheck_;  // in the final pass; unset without one
  Utterance utterance_;
};

}  // namespace tavrel::transcriber::linux_backend
