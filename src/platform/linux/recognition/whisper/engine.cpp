#include "engine.h"

#include <unistd.h>

#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "model_manifest.h"
#include "pocketsphinx/lighting_grammar.h"
#include "whisper/decoder.h"
#include "whisper/model_check.h"
#include "whisper/whisper_passes.h"

namespace tavrel::transcriber::linux_backend {
namespace {

bool readableFile(const std::string& file) {
  std::error_code ec;
  return !file.empty() && std::filesystem::is_regular_file(file, ec) &&
         ::access(file.c_str(), R_OK) == 0;
}

}  // namespace

NeuralModelPaths neuralModelPathsIn(const std::string& shareDir) {
  const std::filesystem::path share(shareDir);
  const std::filesystem::path neural = share / kNeuralModelFolder;
  return {(neural / kNeuralModelFileName).string(), (neural / kNeuralManifestFileName).string(),
          (share / "lighting.grammar").string(), (share / kNeuralManifestFileName).string()};
}

NeuralModelPaths installedNeuralModelPaths(const std::string& executableLink) {
  const std::optional<std::filesystem::path> share = installedShareDirectory(executableLink);
  return share ? neuralModelPathsIn(share->string()) : NeuralModelPaths{};
}

bool neuralModelFilesPresent(const NeuralModelPaths& paths) {
  return readableFile(paths.model) && (paths.manifest.empty() || readableFile(paths.manifest));
}

DecoderLoader neuralDecoderLoader(NeuralModelPaths paths) {
  return [paths = std::move(paths)](std::string*) -> std::unique_ptr<UtteranceDecoder> {
    // A model that is missing or differs from the one the build recorded leaves the engine
    // unavailable: no description, so that the host reads that recognition is unavailable (or the
    // other engine serves).
    const std::optional<FileDescriptor> file = openCheckedModel(paths);
    if (!file) return nullptr;
    std::shared_ptr<WhisperModel> model = WhisperModel::load(*file);
    if (!model) {
      // The library refused a model that holds the very bytes the build made and measured: all
      // it does then is allocate, and so it ran out of memory. A model taken as it is (no
      // manifest) may be no model at all.
      if (!paths.manifest.empty()) throw std::bad_alloc();
      return nullptr;
    }
    return std::make_unique<NeuralDecoder>(
        makeWhisperPasses(std::move(model), passThreads(), loadCheckedGrammar(paths)));
  };
}

}  // namespace tavrel::transcriber::linux_backend
