// The neural engine's decoder: takes an utterance's audio as it arrives, gives partial results
// while the speaker talks and the final one as soon as the quiet after the speech begins.
//
// The model is slow next to the audio (a full pass over the 15 s window takes about half a second
// on two cores), so the decoder decides by level when a pass is due and does nothing in between:
//
// - No voice at all by the core's level check (voice_level.h, on 20 ms blocks): no pass, and the
//   utterance gives no words; the model never hears noise alone.
// - While voice goes on: a quick partial pass once 0.25 s of voice has come, then one for every
//   further 0.5 s of audio (or more, when a pass takes longer than a third of that).
// - Once 0.3 s of quiet follows the last voice: the full pass, whose words are kept. The core
//   ends the audio 1.25 s after the last voice; when no voice came after the pass, the end of the
//   utterance gives its words at once; otherwise it runs the full pass again.
// - A pass whose no-speech probability is above kNoSpeechThreshold gives no words.
//
// Each call runs at most one pass; the worker calls hypothesis() after every slice of audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "offline_recognizer.h"
#include "whisper/passes.h"

namespace tavrel::transcriber::linux_backend {

class NeuralDecoder final : public UtteranceDecoder {
 public:
  explicit NeuralDecoder(std::unique_ptr<SpeechPasses> passes);

  bool startUtterance() override;
  bool processRaw(const std::int16_t* samples, std::size_t count) override;
  std::string hypothesis() override;
  bool endUtterance() override;

  // Passes run in this utterance, for tests and measurements.
  int partialPasses() const { return partialPasses_; }
  int finalPasses() const { return finalPasses_; }

 private:
  void runPartial();
  bool runFinal();
  // The audio a pass hears: from a little before the first voice, at most the model's window.
  std::pair<const float*, std::size_t> window() const;

  std::unique_ptr<SpeechPasses> passes_;
  std::vector<float> audio_;
  std::size_t measured_ = 0;  // samples whose level has been checked, in whole blocks
  std::optional<std::size_t> firstVoice_;
  std::size_t voiceEnd_ = 0;  // the end of the last block of voice
  std::size_t nextPartialAt_ = 0;
  // The full pass's words and the end of the last voice it heard.
  std::optional<std::size_t> finalVoiceEnd_;
  std::string finalWords_;
  std::string current_;
  bool ended_ = false;
  bool broken_ = false;  // a pass failed: no further passes, and the utterance cannot finish
  int partialPasses_ = 0;
  int finalPasses_ = 0;
};

}  // namespace tavrel::transcriber::linux_backend
