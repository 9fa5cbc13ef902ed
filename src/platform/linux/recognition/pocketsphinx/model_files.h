// The model files that the decoder loads: where they are, the manifest the build records them in,
// and their check against it, made through the very descriptors that the library then reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_descriptor.h"

namespace tavrel::transcriber::linux_backend {

struct SphinxModelPaths {
  std::string acousticModel;  // folder of the acoustic model (mdef, means, variances, ...)
  std::string languageModel;  // n-gram model, ARPA text or the binary form
  std::string dictionary;     // pronunciation dictionary covering the model's words
  // The same words for the pass that follows the speech and only gives partial results, which may
  // leave out variants that would widen its search for the final pass alone. Empty: that pass
  // loads `dictionary` too.
  std::string liveDictionary;
  // The lighting grammar that the language model's corpus was generated from; the final pass
  // prefers a hypothesis it accepts. Empty: none (for models made elsewhere).
  std::string grammar;
  // An enrolled speaker's voice profile (voice_profile.h). Empty: none. The decoder leaves
  // out a profile that voiceProfileUsable refuses.
  std::string voiceProfile;
  // The manifest the build wrote beside our models: size and SHA-256 of every file above but the
  // voice profile. Empty: the files are taken as they are (for models made elsewhere, as in
  // measurements); otherwise the decoder loads nothing that differs from it.
  std::string manifest;
  // The phone language model and the general English model that the final pass weighs the
  // lighting words against (domain_check.h). Both empty: no such check; otherwise both are
  // loaded and checked like the files above.
  std::string phoneLanguageModel;
  std::string generalLanguageModel;
};

// The acoustic model that the system's pocketsphinx-en-us package installs.
inline constexpr const char* kSystemAcousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";

// The phone model that the system's pocketsphinx-en-us package installs beside its acoustic
// model.
inline constexpr const char* kSystemPhoneLanguageModel =
    "/usr/share/pocketsphinx/model/en-us/en-us-phone.lm.bin";

// File names of our language model and dictionary inside their share folder.
inline constexpr const char* kLanguageModelFileName = "lighting.lm.bin";
// The general English model of the same package, cut down by the build to the n-grams of our
// dictionary's words: all that a search over those words can ask of it, with the same scores.
inline constexpr const char* kGeneralLanguageModelFileName = "general.lm.bin";
inline constexpr const char* kDictionaryFileName = "lighting.dict";
inline constexpr const char* kLiveDictionaryFileName = "lighting.live.dict";
inline constexpr const char* kGrammarFileName = "lighting.grammar";
inline constexpr const char* kManifestFileName = "models.manifest";

// Our language model, dictionary, grammar and manifest in `shareDir`, with the system's acoustic
// model.
SphinxModelPaths sphinxModelPathsIn(const std::filesystem::path& shareDir);

// Where the installed program finds its models: <folder of the running executable>/../share/
// tavrel-speech for ours, the system path for the acoustic model, and the user's voice profile
// when there is a file at voiceProfilePath(). Whether it is usable is checked when the decoder
// loads, as that reads the whole file. The executable is where `executableLink` points; where it
// points nowhere (no /proc), ours are left empty, so that modelFilesReadable fails: which models
// load never depends on the working folder.
SphinxModelPaths installedSphinxModelPaths(
    const std::filesystem::path& executableLink = "/proc/self/exe");

// A cheap check, without loading anything: every file the decoder opens exists and is readable.
// On failure, *error (when given) names the first file that is not.
bool modelFilesReadable(const SphinxModelPaths& paths, std::string* error = nullptr);

// Reads every model file the decoder opens (the voice profile has a check of its own) and compares
// each with the size and SHA-256 that paths.manifest records for it; true when no manifest is
// named. The library crashes on a damaged model or decodes nothing with it, so a load checks each
// file before the library reads it. On failure, *error (when given) names the file. Memory that
// runs out, for the digest too, throws std::bad_alloc: it never reads as a file that differs.
bool modelFilesMatchManifest(const SphinxModelPaths& paths, std::string* error = nullptr);

// The model files of a load, each opened once and, with a manifest, checked through that
// descriptor. The library is handed their /proc/self/fd paths, so it reads the very files that
// were checked even when one is replaced by rename meanwhile, as a package upgrade does; each path
// is tried first, as the library would end the process on one it cannot open (no /proc). The
// grammar is read whole from its descriptor, and those very bytes are the ones checked.
//
// The general English model is the exception: at 8.8 MB it is half the bytes, and the final pass
// loads it only for the few utterances whose words it has to weigh. Its size is checked with the
// others; its digest when it is first needed (generalLanguageModelIntact), through the descriptor
// opened with the others and before the library reads it. The other files take about 5 ms from a
// warm file cache.
//
// Not shared between threads: one thread at a time calls it, as the decoder that holds it.
class OpenModelFiles {
 public:
  // modelFilesReadable, then modelFilesMatchManifest but for the general model's digest, on the
  // open files, then each /proc/self/fd path. Nothing, and *error (when given) as those give it,
  // on failure; std::bad_alloc when memory runs out.
  static std::optional<OpenModelFiles> open(const SphinxModelPaths& paths,
                                            std::string* error = nullptr);

  // The decoder's arguments that name each open file (-mdef, -mean, ..., -lm, -dict).
  const std::vector<std::pair<std::string, std::string>>& arguments() const { return arguments_; }
  // The /proc/self/fd path of the live pass's dictionary; empty when the paths name none.
  const std::string& liveDictionary() const { return liveDictionary_; }
  // The text of the grammar; empty when the paths name none.
  const std::string& grammarText() const { return grammarText_; }
  // The /proc/self/fd paths of the phone and the general language model; empty when not named.
  const std::string& phoneLanguageModel() const { return phoneLanguageModel_; }
  const std::string& generalLanguageModel() const { return generalLanguageModel_; }
  // Whether the general model's open file holds what the manifest records, read and digested on
  // the first call and remembered; true without a manifest or a general model. Call it before the
  // library reads generalLanguageModel(). Memory that runs out throws std::bad_alloc and leaves
  // the answer to a later call.
  bool generalLanguageModelIntact() const;

 private:
  OpenModelFiles() = default;
  std::vector<FileDescriptor> files_;
  // The general model's descriptor in files_ and what the manifest records for it, while its
  // digest is still to be checked.
  std::size_t generalFile_ = 0;
  std::optional<std::pair<std::uintmax_t, std::string>> generalRecorded_;
  mutable std::optional<bool> generalIntact_;
  std::vector<std::pair<std::string, std::string>> arguments_;
  std::string grammarText_;
  std::string liveDictionary_;
  std::string phoneLanguageModel_;
  std::string generalLanguageModel_;
};

}  // namespace tavrel::transcriber::linux_backend
