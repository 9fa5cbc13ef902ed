// Offline speech recognition over pocketsphinx: one decoder for 16 kHz mono 16-bit audio, with the
// lighting language model and its pronunciation dictionary that the build produces.
//
// A SphinxDecoder is not shared between threads: one thread at a time calls its members (any
// thread; it keeps no thread affinity). Separate decoders may run on separate threads at once.
// Nothing in here writes to standard error or standard output: the library's own log is silenced
// process-wide before the first decoder loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The decoder's C type, kept out of this header so that users need no pocketsphinx include path.
struct ps_decoder_s;

namespace tavrel::transcriber::linux_backend {

struct SphinxModelPaths {
  std::string acousticModel;  // folder of the acoustic model (mdef, means, variances, ...)
  std::string languageModel;  // n-gram model, ARPA text or the binary form
  std::string dictionary;     // pronunciation dictionary covering the model's words
  // An enrolled speaker's voice profile: the acoustic model's Gaussian means moved towards that
  // voice, which the enrolment tool estimates from the speaker's recordings. Empty: none. The
  // decoder leaves out a profile that voiceProfileUsable refuses.
  std::string voiceProfile;
  // The manifest the build wrote beside our models: size and SHA-256 of every file above but the
  // voice profile. Empty: the files are taken as they are (for models made elsewhere, as in
  // measurements); otherwise the decoder loads nothing that differs from it.
  std::string manifest;
};

// The acoustic model that the system's pocketsphinx-en-us package installs.
inline constexpr const char* kSystemAcousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";

// File names of our language model and dictionary inside their share folder.
inline constexpr const char* kLanguageModelFileName = "lighting.lm.bin";
inline constexpr const char* kDictionaryFileName = "lighting.dict";
inline constexpr const char* kManifestFileName = "models.manifest";

// Our language model, dictionary and manifest in `shareDir`, with the system's acoustic model.
SphinxModelPaths sphinxModelPathsIn(const std::filesystem::path& shareDir);

// Where the installed program finds its models: <folder of the running executable>/../share/
// tavrel-speech for ours, the system path for the acoustic model, and the user's voice profile
// when there is a file at voiceProfilePath(). Whether it is usable is checked when the decoder
// loads, as that reads the whole file.
SphinxModelPaths installedSphinxModelPaths();

// Where the enrolment tool keeps the user's voice profile: $XDG_DATA_HOME/tavrel-speech/
// voice.means, or ~/.local/share/tavrel-speech/voice.means when XDG_DATA_HOME is unset or not an
// absolute path. Empty when neither variable gives an absolute folder.
std::filesystem::path voiceProfilePath();

// A voice profile is used only when it is a regular readable file in the model's format for
// Gaussian means, of exactly the acoustic model's shape, every value finite and its checksum
// right. Anything else is left out, and recognition goes on with the model as it is.
bool voiceProfileUsable(const std::filesystem::path& file);

// A cheap check, without loading anything: every file the decoder opens exists and is readable.
// On failure, *error (when given) names the first file that is not.
bool modelFilesReadable(const SphinxModelPaths& paths, std::string* error = nullptr);

// Reads every model file the decoder opens (the voice profile has a check of its own) and compares
// each with the size and SHA-256 that paths.manifest records for it; true when no manifest is
// named. The library crashes on a damaged model or decodes nothing with it, so this runs before
// each load: about 7 ms for the 8 MB from a warm file cache. On failure, *error (when given)
// names the file.
bool modelFilesMatchManifest(const SphinxModelPaths& paths, std::string* error = nullptr);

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
  // again from its start. Chosen on the development set: noise removal brought white and pink noise
  // at 20 dB from 16.1% and 6.5% to 10.1% and 3.8%, and pink at 10 dB from 27.9% to 16.8%, but
  // clean speech from 14.7% to 22.6%; at 30 dB it changed little. 0: never.
  int noiseDecisionFrames = 50;
  double noiseRemovalBelowDb = 25.0;
};

class SphinxDecoder {
 public:
  // Checks the models against their manifest (about 7 ms) and loads them into its two decoders,
  // the one that follows the speech and the one of the final pass (the heavy part: about 50 ms of
  // CPU from a warm file cache, with or without a voice profile). Returns nullptr and a readable
  // description in *error (when given) when a model file is missing, unreadable, not the one the
  // manifest records, or malformed. The library reads the voice profile from a sealed copy in
  // memory of the very bytes that were checked, so a profile replaced meanwhile on disk cannot
  // reach it.
  static std::unique_ptr<SphinxDecoder> create(const SphinxModelPaths& paths,
                                               std::string* error = nullptr,
                                               const SphinxTuning& tuning = {});

  ~SphinxDecoder();
  SphinxDecoder(const SphinxDecoder&) = delete;
  SphinxDecoder& operator=(const SphinxDecoder&) = delete;

  // Begins an utterance; ends one still open first. Each utterance starts afresh, with nothing
  // carried over from the one before. Returns false when the decoder refuses.
  bool startUtterance();
  // Feeds 16 kHz mono samples to the open utterance. Returns false when no utterance is open or the
  // decoder fails. The utterance's audio is kept until the next one starts, for decoding it again.
  bool processRaw(const std::int16_t* samples, std::size_t count);
  // The best hypothesis so far: words separated by single spaces, fillers left out; "" when none.
  // After endUtterance it is the final hypothesis of that utterance.
  std::string hypothesis() const;
  // Ends the open utterance and runs the final search passes. Returns false when none was open or
  // the decoder fails.
  bool endUtterance();

  bool inUtterance() const { return inUtterance_; }
  // The speech has paused and the open utterance's result is already final, unless more speech
  // follows.
  bool settled() const { return settled_; }
  // Times the current or last utterance settled.
  int settles() const { return settles_; }
  // Seconds of audio fed to the current or last utterance.
  double secondsProcessed() const;
  // Times the current or last utterance was decoded again from its start.
  int restarts() const { return restarts_; }
  // The current or last utterance is heard with the library's noise removal (see SphinxTuning).
  bool noiseRemoval() const { return noiseRemoval_; }

 private:
  SphinxDecoder(ps_decoder_s* live, ps_decoder_s* final, SphinxTuning tuning);
  void resetMean();
  std::vector<float> utteranceMean() const;
  bool redecode();
  std::optional<bool> wantsNoiseRemoval();
  bool setNoiseRemoval(bool on);
  bool decodeAgainWithModelMean();
  bool decodeFromStart();
  bool decodeToTheEnd();
  bool settle();
  void measureBlocks();
  std::optional<std::size_t> soundStart() const;
  int speechFrames() const;
  static std::string hypothesisOf(ps_decoder_s* decoder);

  ps_decoder_s* decoder_;  // follows the speech: partial results, voice detection, statistics
  ps_decoder_s* final_;    // the final pass; null without one
  SphinxTuning tuning_;
  std::vector<std::string> liveArguments_;  // the command lines of the two decoders
  std::vector<std::string> finalArguments_;
  // The sealed copy of the voice profile that both command lines name, kept open while they may
  // be loaded again; null without a profile.
  std::shared_ptr<const void> profileCopy_;
  bool noiseRemoval_ = false;  // both decoders were loaded with it
  bool noiseDecided_ = false;
  std::vector<double> blockLevels_;  // RMS of each tenth of a second of the utterance
  // Where the decoders begin to hear the utterance: shortly before its first sound; unset before.
  std::optional<std::size_t> soundFrom_;
  std::vector<double> modelMean_;    // the acoustic model's cepstral mean
  std::vector<std::int16_t> audio_;  // the open utterance so far, with its dither
  std::uint32_t ditherState_ = 1;
  bool inUtterance_ = false;
  std::size_t nextRestart_ = 0;  // index into tuning_.restartFrames
  int framesAtLastDecode_ = 0;
  int speechFramesSeen_ = 0;              // speech frames after the last call
  std::size_t samplesWithoutSpeech_ = 0;  // samples fed since their count last grew
  int restarts_ = 0;
  // After a pause in the speech the utterance is settled: its result is kept in fixedHypothesis_
  // until speech frames come after the framesAtSettle_ that it covers.
  bool settled_ = false;
  int framesAtSettle_ = 0;
  int settles_ = 0;
  std::optional<std::string> fixedHypothesis_;  // also the final result after endUtterance
};

}  // namespace tavrel::transcriber::linux_backend
