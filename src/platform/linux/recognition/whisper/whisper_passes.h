// The neural model over the inference library: the model loaded once and shared, read-only, by
// the runs over it, and the passes of one decoder, each utterance with a run state of its own.
#pragma once

#include <memory>

#include "pocketsphinx/file_descriptor.h"
#include "whisper/passes.h"

struct whisper_context;

namespace tavrel::transcriber::linux_backend {

class LightingGrammar;

class WhisperModel {
 public:
  // Loads the model from the open file, read from its start: the very bytes that were checked.
  // Nothing when the library refuses it.
  static std::shared_ptr<WhisperModel> load(const FileDescriptor& file);
  ~WhisperModel();
  WhisperModel(const WhisperModel&) = delete;
  WhisperModel& operator=(const WhisperModel&) = delete;

  whisper_context* context() const { return context_; }

 private:
  explicit WhisperModel(whisper_context* context) : context_(context) {}
  whisper_context* context_;
};

// The threads a pass runs on: one, whatever the CPUs (more stall where other work shares the
// cores; see whisper_passes.cpp).
int passThreads();

// Passes over `model` on `threads` threads. With `grammar`, the final pass prefers among its
// candidates one that the grammar accepts when the model scores it nearly as well; the grammar
// must outlive the passes. A run state is made at once, for the first utterance; memory that
// runs out for it throws std::bad_alloc.
std::unique_ptr<SpeechPasses> makeWhisperPasses(std::shared_ptr<WhisperModel> model, int threads,
                                                std::shared_ptr<const LightingGrammar> grammar);

}  // namespace tavrel::transcriber::linux_backend
