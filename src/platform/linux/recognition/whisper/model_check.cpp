#include "model_check.h"

#include <fcntl.h>

#include <filesystem>
#include <string>

#include "model_manifest.h"
#include "pocketsphinx/lighting_grammar.h"

namespace tavrel::transcriber::linux_backend {
namespace {

// The grammar is read whole into memory; anything larger than this is not one.
constexpr std::uintmax_t kMaxGrammarBytes = std::uintmax_t{4} << 20;

FileDescriptor openFile(const std::string& path) {
  return FileDescriptor(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The manifest's entry for `file`, by its file name; nothing when the manifest is unreadable or
// does not record it.
std::optional<ManifestEntry> recorded(const std::string& manifest, const std::string& file) {
  const std::optional<Manifest> entries = readManifest(manifest);
  if (!entries) return std::nullopt;
  const auto entry = entries->find(std::filesystem::path(file).filename().string());
  if (entry == entries->end()) return std::nullopt;
  return entry->second;
}

}  // namespace

std::optional<FileDescriptor> openCheckedModel(const NeuralModelPaths& paths) {
  FileDescriptor model = openFile(paths.model);
  struct stat st {};
  if (!isRegularFile(model, &st)) return std::nullopt;
  if (paths.manifest.empty()) return model;
  const std::optional<ManifestEntry> entry = recorded(paths.manifest, paths.model);
  if (!entry || !fileMatches(model, *entry)) return std::nullopt;
  return model;
}

std::shared_ptr<const LightingGrammar> loadCheckedGrammar(const NeuralModelPaths& paths) {
  if (paths.grammar.empty()) return nullptr;
  const FileDescriptor file = openFile(paths.grammar);
  std::string text;
  if (!paths.grammarManifest.empty()) {
    const std::optional<ManifestEntry> entry = recorded(paths.grammarManifest, paths.grammar);
    if (!entry || entry->size > kMaxGrammarBytes || !fileMatches(file, *entry, &text)) {
      return nullptr;
    }
  } else if (struct stat st{};
             !isRegularFile(file, &st) ||
             !readFrom(file, kMaxGrammarBytes, [&text](const unsigned char* data, std::size_t n) {
               text.append(reinterpret_cast<const char*>(data), n);
               return true;
             })) {
    return nullptr;
  }
  std::optional<LightingGrammar> grammar = LightingGrammar::parse(text);
  if (!grammar) return nullptr;
  return std::make_shared<const LightingGrammar>(std::move(*grammar));
}

}  // namespace tavrel::transcriber::linux_backend
