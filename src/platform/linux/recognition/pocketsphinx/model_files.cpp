#include "model_files.h"

#include <fcntl.h>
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

#include "model_manifest.h"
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
  const std::optional<std::filesystem::path> share = installedShareDirectory(executableLink);
  if (!share) {
    // The program cannot tell where it is: ours are left unnamed, and no check finds them
    // readable.
    SphinxModelPaths nowhere;
    nowhere.acousticModel = kSystemAcousticModel;
    nowhere.phoneLanguageModel = kSystemPhoneLanguageModel;
    return nowhere;
  }
  const std::filesystem::path& shareDir = *share;
  std::error_code ec;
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
