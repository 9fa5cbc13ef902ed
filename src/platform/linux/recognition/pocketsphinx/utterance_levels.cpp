#include "utterance_levels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrel::transcriber::linux_backend {

void UtteranceLevels::add(const std::int16_t* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::int16_t x = samples[i];
    if (filled_ > 0 && (previous_ < 0) != (x < 0)) ++crossing_;
    sum_ += static_cast<double>(x) * x;
    previous_ = x;
    if (++filled_ == kBlock) {
      levels_.push_back(std::sqrt(sum_ / kBlock));
      crossings_.push_back(crossing_);
      sum_ = 0.0;
      filled_ = 0;
      crossing_ = 0;
    }
  }
}

// The library's voice detector needs about a second to learn the noise of a new stream, and until
// then takes whatever it hears for speech: the quiet before the words would be searched by both
// decoders (words were found in it) and its frames would count towards the cepstral mean. Hence
// the start shortly before the first sound.
std::optional<std::size_t> UtteranceLevels::soundStart() const {
  constexpr double kAudible = 16.0;  // about -66 dB of full scale: below, no sound at all
  constexpr double kLoud = 250.0;    // about -42 dB of full scale: a sound whatever came before
  constexpr double kAboveFloor = 3.0;
  constexpr std::size_t kLeadBlocks = 2;
  double quietest = std::numeric_limits<double>::infinity();
  for (std::size_t block = 0; block < levels_.size(); ++block) {
    const double level = levels_[block];
    quietest = std::min(quietest, level);
    if (level >= kAudible && (level >= kLoud || level >= kAboveFloor * quietest)) {
      return (block - std::min(block, kLeadBlocks)) * kBlock;
    }
  }
  return std::nullopt;
}

// A noise floor: the quietest block so far, against the blocks that are at least 6 dB louder, the
// speech. Noise removal pays on a broadband floor 20 dB or less below the speech and harms on
// digital silence, on quiet floors and on low rumble, so it is wanted only for a floor that is
// none of these.
std::optional<bool> UtteranceLevels::wantsNoiseRemoval(double belowDb) const {
  if (belowDb <= 0.0) return false;
  if (levels_.empty()) return std::nullopt;
  const auto quietest = std::min_element(levels_.begin(), levels_.end());
  const double floor = *quietest;
  // Digital silence with the decoder's dither is about 0.5; a level of 8 (about -72 dB of full
  // scale) is still no floor worth removing.
  constexpr double kNoFloor = 8.0;
  if (floor < kNoFloor) return false;
  // Nor is a floor of rumble and hum, below a few hundred hertz, where noise removal took words
  // away: its zero crossings are rare (white noise crosses at every other sample, pink noise
  // often, a 150 Hz hum at one sample in fifty).
  const std::size_t crossings = crossings_[static_cast<std::size_t>(quietest - levels_.begin())];
  constexpr double kBroadband = 0.05;
  if (static_cast<double>(crossings) < kBroadband * kBlock) return false;
  double sum = 0.0;
  std::size_t loud = 0;
  for (double level : levels_) {
    if (level < 2.0 * floor) continue;
    sum += level * level;
    ++loud;
  }
  constexpr std::size_t kSpeechBlocks = 5;
  if (loud < kSpeechBlocks) {
    if (levels_.size() * kBlock >= 3 * static_cast<std::size_t>(kSampleRate)) return false;
    return std::nullopt;
  }
  const double speech = std::sqrt(sum / static_cast<double>(loud));
  return 20.0 * std::log10(speech / floor) < belowDb;
}

}  // namespace tavrel::transcriber::linux_backend
