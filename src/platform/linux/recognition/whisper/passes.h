// One pass of the neural model over an utterance's audio, as the decoder asks for it: a quick one
// for a partial result while the speaker talks, a full one for the final result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tavrel::transcriber::linux_backend {

enum class PassKind {
  // Over a window the size of the audio, without the lighting prompt: about a fifth of a full
  // pass's time, and the final pass revises what it gets wrong.
  kPartial,
  // Over the model's fixed 15 s window with the lighting prompt.
  kFinal,
};

struct PassResult {
  std::string words;      // lower-case spoken words (spoken_words.h), loops cut
  float noSpeech = 1.0f;  // the probability that the audio holds no speech (no_speech.h)
};

class SpeechPasses {
 public:
  virtual ~SpeechPasses() = default;
  // Makes ready for a new utterance (the state of one run of the model). False when it cannot;
  // memory that runs out throws std::bad_alloc.
  virtual bool startUtterance() = 0;
  // 16 kHz mono samples in [-1, 1]. Nothing when the model failed on them; memory that runs out
  // throws std::bad_alloc.
  virtual std::optional<PassResult> run(const float* samples, std::size_t count, PassKind kind) = 0;
};

}  // namespace tavrel::transcriber::linux_backend
