#include "decoder.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "voice_level.h"
#include "whisper/no_speech.h"

namespace tavrel::transcriber::linux_backend {
namespace {

constexpr std::size_t kRate = 16000;
constexpr std::size_t kBlock = kRate / 50;                // 20 ms: the level check's block
constexpr std::size_t kQuietOnset = kRate * 3 / 10;       // 0.3 s of quiet: the full pass
constexpr std::size_t kFirstPartial = kRate / 4;          // 0.25 s of voice: the first partial
constexpr std::size_t kPartialStep = kRate / 2;           // then every 0.5 s of audio
constexpr std::size_t kLead = kRate * 3 / 10;             // audio kept before the first voice
constexpr std::size_t kLongestWindow = kRate * 148 / 10;  // within the model's 15 s window

}  // namespace

NeuralDecoder::NeuralDecoder(std::unique_ptr<SpeechPasses> passes) : passes_(std::move(passes)) {}

bool NeuralDecoder::startUtterance() {
  audio_.clear();
  measured_ = 0;
  firstVoice_.reset();
  voiceEnd_ = 0;
  nextPartialAt_ = 0;
  finalVoiceEnd_.reset();
  finalWords_.clear();
  current_.clear();
  ended_ = false;
  broken_ = false;
  partialPasses_ = 0;
  finalPasses_ = 0;
  return passes_->startUtterance();
}

bool NeuralDecoder::processRaw(const std::int16_t* samples, std::size_t count) {
  if (ended_) return false;
  for (std::size_t i = 0; i < count; ++i)
    audio_.push_back(static_cast<float>(samples[i]) / 32768.0f);
  for (; measured_ + kBlock <= audio_.size(); measured_ += kBlock) {
    if (!levelIsVoice(rootMeanSquareLevel(audio_.data() + measured_, kBlock))) continue;
    if (!firstVoice_) firstVoice_ = measured_;
    voiceEnd_ = measured_ + kBlock;
  }
  return true;
}

std::pair<const float*, std::size_t> NeuralDecoder::window() const {
  std::size_t start = *firstVoice_ > kLead ? *firstVoice_ - kLead : 0;
  if (audio_.size() - start > kLongestWindow) start = audio_.size() - kLongestWindow;
  return {audio_.data() + start, audio_.size() - start};
}

void NeuralDecoder::runPartial() {
  const auto [samples, count] = window();
  const auto began = std::chrono::steady_clock::now();
  const std::optional<PassResult> result = passes_->run(samples, count, PassKind::kPartial);
  ++partialPasses_;
  if (!result) {
    broken_ = true;
    return;
  }
  // A pass that takes long (a busy machine, a long utterance) is run less often, so that the
  // decoder keeps up with the audio.
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto slowStep = static_cast<std::size_t>(took * 3.0 * static_cast<double>(kRate));
  nextPartialAt_ = audio_.size() + std::max(kPartialStep, slowStep);
  if (result->noSpeech <= kPartialNoSpeechThreshold && !result->words.empty()) {
    current_ = result->words;
  }
}

bool NeuralDecoder::runFinal() {
  const auto [samples, count] = window();
  const std::optional<PassResult> result = passes_->run(samples, count, PassKind::kFinal);
  ++finalPasses_;
  if (!result) {
    broken_ = true;
    return false;
  }
  finalVoiceEnd_ = voiceEnd_;
  finalWords_ = result->noSpeech <= kNoSpeechThreshold ? result->words : std::string();
  current_ = finalWords_;
  return true;
}

std::string NeuralDecoder::hypothesis() {
  if (ended_ || broken_ || !firstVoice_) return current_;
  if (audio_.size() - voiceEnd_ >= kQuietOnset) {
    if (finalVoiceEnd_ != voiceEnd_) runFinal();
  } else if (audio_.size() - *firstVoice_ >= kFirstPartial && audio_.size() >= nextPartialAt_) {
    runPartial();
  }
  return current_;
}

bool NeuralDecoder::endUtterance() {
  if (ended_) return true;
  ended_ = true;
  if (broken_) return false;
  // No voice at all: nothing was said, and the model never hears the noise.
  if (!firstVoice_) {
    current_.clear();
    return true;
  }
  // The words of the full pass stand when no voice came after the audio it heard.
  if (finalVoiceEnd_ != voiceEnd_ && !runFinal()) return false;
  current_ = finalWords_;
  return true;
}

}  // namespace tavrel::transcriber::linux_backend
