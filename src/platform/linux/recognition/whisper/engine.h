// The neural engine of the Linux recogniser: where its model is, whether it is there, and the
// loader that gives the offline recogniser a decoder over it.
#pragma once

#include <string>

#include "offline_recognizer.h"

namespace tavrel::transcriber::linux_backend {

struct NeuralModelPaths {
  std::string model;     // the speech model (ggml, whisper-base q8_0)
  std::string manifest;  // size and SHA-256 the build recorded for it; empty: taken as it is
  // The lighting grammar the decoder prefers among its candidates, and the manifest that records
  // it (the lighting model's). Empty grammar: no preference; empty manifest: taken as it is.
  std::string grammar;
  std::string grammarManifest;
};

// File names inside the share folder.
inline constexpr const char* kNeuralModelFolder = "neural";
inline constexpr const char* kNeuralModelFileName = "whisper-base-q8_0.bin";
inline constexpr const char* kNeuralManifestFileName = "models.manifest";

// The model and manifest in `<shareDir>/neural`, the grammar and its manifest in `shareDir`.
NeuralModelPaths neuralModelPathsIn(const std::string& shareDir);

// Where the installed program finds them: <folder of the running executable>/../share/
// tavrel-speech. Where the link points nowhere, every path is empty, so nothing is present.
NeuralModelPaths installedNeuralModelPaths(const std::string& executableLink = "/proc/self/exe");

// A cheap check that reads no model: the model and its manifest are readable files.
bool neuralModelFilesPresent(const NeuralModelPaths& paths);

// Loads the neural decoder: checks the model against its manifest (a missing, wrong-sized or
// changed model is refused with no description, so recognition reads as unavailable), then loads
// it. Memory that runs out throws std::bad_alloc.
DecoderLoader neuralDecoderLoader(NeuralModelPaths paths);

}  // namespace tavrel::transcriber::linux_backend
