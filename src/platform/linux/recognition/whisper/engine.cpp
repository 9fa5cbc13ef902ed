#include "engine.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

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
  return {(neural / kNeuralModelFileName).string(), (neural / "models.manifest").string(),
          (share / "lighting.grammar").string(), (share / "models.manifest").string()};
}

NeuralModelPaths installedNeuralModelPaths(const std::string& executableLink) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink(executableLink, ec);
  if (ec || !exe.is_absolute()) return {};
  return neuralModelPathsIn((exe.parent_path() / ".." / "share" / "tavrel-speech").string());
}

bool neuralModelFilesPresent(const NeuralModelPaths& paths) {
  return readableFile(paths.model) && (paths.manifest.empty() || readableFile(paths.manifest));
}

DecoderLoader neuralDecoderLoader(NeuralModelPaths paths) {
  return [paths = std::move(paths)](std::string*) -> std::unique_ptr<UtteranceDecoder> {
    return nullptr;
  };
}

}  // namespace tavrel::transcriber::linux_backend
