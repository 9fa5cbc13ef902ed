// The neural engine's files opened for a load and checked against the manifests the build wrote:
// the model against its own, the lighting grammar against the lighting model's.
#pragma once

#include <memory>
#include <optional>

#include "pocketsphinx/file_descriptor.h"
#include "whisper/engine.h"

namespace tavrel::transcriber::linux_backend {

class LightingGrammar;

// The model, opened once: with a manifest, only when its size and SHA-256 are the ones the
// manifest records under the model's file name (the check reads all 82 MB). Nothing when the
// model or the manifest is missing or unreadable, or the model differs. Memory that runs out
// throws std::bad_alloc.
std::optional<FileDescriptor> openCheckedModel(const NeuralModelPaths& paths);

// The lighting grammar, read and parsed from the very bytes that were checked; nothing when none
// is named, or it is missing, differs from its manifest or does not parse: the decoder then
// prefers no candidate. Memory that runs out throws std::bad_alloc.
std::shared_ptr<const LightingGrammar> loadCheckedGrammar(const NeuralModelPaths& paths);

}  // namespace tavrel::transcriber::linux_backend
