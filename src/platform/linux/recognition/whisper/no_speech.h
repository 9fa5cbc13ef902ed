// The model's evidence that an utterance holds no speech: the probability of its "no speech"
// token at the start of the transcript. The library's own figure reads logits that its decoding
// of the prompt never wrote (those of whatever was decoded before), so the decoder decodes the
// start-of-transcript token once more over the same audio and reads the probability here.
#pragma once

#include <cstddef>

namespace tavrel::transcriber::linux_backend {

// Above this, the utterance holds no speech and gives no words: synthetic and recorded speech
// stays at or below 0.19 over the 15 s window with the lighting prompt, silence, white noise and
// a cough at or above 0.61.
inline constexpr float kNoSpeechThreshold = 0.4f;

// A partial pass hears a window the size of the audio, without the prompt, and its figure is
// less sure: speech often lies between 0.2 and 0.5 there, sometimes above (that partial then
// waits for the next pass), white noise and a cough between 0.56 and 0.84. A partial above it
// gives no words; the final pass decides in the end.
inline constexpr float kPartialNoSpeechThreshold = 0.5f;

// The softmax of `logits` (`count` of them) at `token`; 1 (no speech) when the logits are no
// numbers or `token` lies outside them, as nothing can then be read from them.
float softmaxAt(const float* logits, std::size_t count, std::size_t token);

}  // namespace tavrel::transcriber::linux_backend
