// The loudness of an utterance as it comes in, in tenths of a second, and what the decoder asks of
// it: where the sound starts, and whether the noise floor under the speech calls for the library's
// noise removal. Plain arithmetic over 16 kHz samples; it knows nothing of the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavrel::transcriber::linux_backend {

class UtteranceLevels {
 public:
  // Samples per measured block: a tenth of a second at 16 kHz.
  static constexpr std::size_t kBlock = 1600;
  static constexpr double kSampleRate = 16000.0;

  // The utterance's next samples; each block is measured once it is complete.
  void add(const std::int16_t* samples, std::size_t count);

  // RMS of each complete block so far, in the samples' own units.
  const std::vector<double>& blocks() const { return levels_; }

  // The sample at which the decoders begin to hear the utterance: shortly before its first sound,
  // the first block that stands clearly above the quietest so far or is loud on its own, less two
  // blocks for a soft start. Unset while no block has sounded: digital silence and a steady noise
  // floor open nothing.
  std::optional<std::size_t> soundStart() const;

  // Whether the noise floor calls for noise removal: a broadband floor less than `belowDb` under
  // the speech (the blocks 6 dB above the quietest). Unset while undecided: until half a second of
  // speech has been heard, or 3 s have passed without. Never for belowDb <= 0.
  std::optional<bool> wantsNoiseRemoval(double belowDb) const;

 private:
  std::vector<double> levels_;
  std::vector<std::size_t> crossings_;  // sign changes between neighbours within each block
  // The block being filled.
  double sum_ = 0.0;
  std::size_t filled_ = 0;
  std::size_t crossing_ = 0;
  std::int16_t previous_ = 0;
};

}  // namespace tavrel::transcriber::linux_backend
