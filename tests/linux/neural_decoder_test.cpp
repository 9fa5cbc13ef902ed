// The neural engine's decoder over passes that stand in for the model: which pass runs when,
// under a feed of 0.1 s slices, and what the gates let through. Each slice is followed by a
// hypothesis() call, as the worker makes it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "whisper/decoder.h"
#include "whisper/no_speech.h"

namespace tavrel::transcriber::linux_backend {
namespace {

constexpr std::size_t kRate = 16000;
constexpr std::size_t kSlice = kRate / 10;

struct Call {
  PassKind kind;
  std::size_t samples;  // the audio the pass heard
  std::size_t fedAt;    // the audio fed when it ran
};

// Passes that record each call and give set words and no-speech probability.
class FakePasses final : public SpeechPasses {
 public:
  FakePasses(std::vector<Call>* calls, const std::size_t* fed) : calls_(calls), fed_(fed) {}
  bool startUtterance() override { return true; }
  std::optional<PassResult> run(const float*, std::size_t count, PassKind kind) override {
    calls_->push_back({kind, count, *fed_});
    if (fail) return std::nullopt;
    return PassResult{kind == PassKind::kFinal ? finalWords : partialWords, noSpeech};
  }
  std::string partialWords = "channel three";
  std::string finalWords = "channel three at full";
  float noSpeech = 0.05f;
  bool fail = false;

 private:
  std::vector<Call>* calls_;
  const std::size_t* fed_;
};

class NeuralDecoderTest : public ::testing::Test {
 protected:
  NeuralDecoderTest() {
    auto passes = std::make_unique<FakePasses>(&calls_, &fed_);
    passes_ = passes.get();
    decoder_ = std::make_unique<NeuralDecoder>(std::move(passes));
    EXPECT_TRUE(decoder_->startUtterance());
  }

  // Feeds `seconds` of a tone at `amplitude` (0: quiet) in slices; the hypotheses after each.
  std::vector<std::string> feed(double seconds, double amplitude) {
    std::vector<std::string> hypotheses;
    const auto total = static_cast<std::size_t>(seconds * kRate);
    for (std::size_t done = 0; done < total; done += kSlice) {
      std::vector<std::int16_t> slice(std::min(kSlice, total - done));
      for (std::size_t i = 0; i < slice.size(); ++i) {
        const double t = static_cast<double>(fed_ + i) / kRate;
        slice[i] = static_cast<std::int16_t>(amplitude * 32767 * std::sin(2 * M_PI * 220 * t));
      }
      EXPECT_TRUE(decoder_->processRaw(slice.data(), slice.size()));
      fed_ += slice.size();
      hypotheses.push_back(decoder_->hypothesis());
    }
    return hypotheses;
  }

  int count(PassKind kind) const {
    int n = 0;
    for (const Call& call : calls_) n += call.kind == kind;
    return n;
  }

  std::vector<Call> calls_;
  std::size_t fed_ = 0;
  FakePasses* passes_ = nullptr;
  std::unique_ptr<NeuralDecoder> decoder_;
};

// The final pass runs once 0.3 s of quiet follows the voice, and the end of the audio 1.25 s
// after the voice takes its words without another pass.
TEST_F(NeuralDecoderTest, TheFinalPassRunsAsTheQuietBeginsAndServesTheEnd) {
  feed(0.5, 0.0);
  feed(1.5, 0.3);
  const std::size_t voiceEnd = fed_;
  const std::vector<std::string> quiet = feed(1.3, 0.0);
  ASSERT_EQ(count(PassKind::kFinal), 1);
  EXPECT_EQ(calls_.back().kind, PassKind::kFinal);
  EXPECT_GE(calls_.back().fedAt, voiceEnd + kRate * 3 / 10);
  EXPECT_LE(calls_.back().fedAt, voiceEnd + kRate * 4 / 10);
  // From the quiet before the voice, 0.3 s are kept.
  EXPECT_EQ(calls_.back().samples, calls_.back().fedAt - (kRate / 2 - kRate * 3 / 10));
  EXPECT_EQ(quiet.back(), "channel three at full");
  const std::size_t before = calls_.size();
  ASSERT_TRUE(decoder_->endUtterance());
  EXPECT_EQ(calls_.size(), before);
  EXPECT_EQ(decoder_->hypothesis(), "channel three at full");
}

// Voice after the quiet-onset pass: the end runs the final pass again, over all of it.
TEST_F(NeuralDecoderTest, VoiceAfterTheFinalPassDecodesAgainAtTheEnd) {
  feed(1.0, 0.3);
  feed(0.5, 0.0);
  ASSERT_EQ(count(PassKind::kFinal), 1);
  feed(0.1, 0.3);
  feed(0.1, 0.0);
  passes_->finalWords = "channel three at half";
  ASSERT_TRUE(decoder_->endUtterance());
  ASSERT_EQ(count(PassKind::kFinal), 2);
  EXPECT_EQ(calls_.back().samples, fed_);
  EXPECT_EQ(decoder_->hypothesis(), "channel three at half");
}

// Partial passes come while the voice goes on: the first once 0.25 s of it has come, then one
// every 0.5 s of audio; never in the quiet before the voice.
TEST_F(NeuralDecoderTest, PartialsComeWhileTheSpeakerTalks) {
  const std::vector<std::string> before = feed(1.0, 0.0);
  for (const std::string& h : before) EXPECT_EQ(h, "");
  const std::vector<std::string> talk = feed(2.0, 0.3);
  ASSERT_GE(count(PassKind::kPartial), 3);
  EXPECT_EQ(count(PassKind::kFinal), 0);
  EXPECT_EQ(calls_.front().fedAt, kRate * 13 / 10);  // 0.3 s of voice, the first whole slice
  EXPECT_EQ(talk[2], "channel three");
  for (std::size_t i = 1; i < calls_.size(); ++i) {
    EXPECT_GE(calls_[i].fedAt - calls_[i - 1].fedAt, kRate / 2);
  }
}

// No voice by level: no pass at all, and no words.
TEST_F(NeuralDecoderTest, NoVoiceRunsNoPassAndGivesNoWords) {
  feed(3.0, 0.005);  // a hum below the voice threshold
  ASSERT_TRUE(decoder_->endUtterance());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(decoder_->hypothesis(), "");
}

// A pass that finds no speech gives no words, as a partial and as the final.
TEST_F(NeuralDecoderTest, NoSpeechGivesNoWords) {
  passes_->noSpeech = 0.7f;
  for (const std::string& h : feed(2.0, 0.3)) EXPECT_EQ(h, "");
  feed(1.3, 0.0);
  ASSERT_TRUE(decoder_->endUtterance());
  EXPECT_GE(count(PassKind::kFinal), 1);
  EXPECT_EQ(decoder_->hypothesis(), "");
}

// A pass that fails stops the passes, and the utterance cannot finish: never a transcript.
TEST_F(NeuralDecoderTest, AFailedPassFailsTheUtterance) {
  feed(0.5, 0.3);
  passes_->fail = true;
  feed(1.0, 0.3);
  const std::size_t calls = calls_.size();
  feed(1.3, 0.0);
  EXPECT_EQ(calls_.size(), calls);
  EXPECT_FALSE(decoder_->endUtterance());
}

TEST(NeuralNoSpeechTest, SoftmaxAtTheToken) {
  const std::vector<float> logits = {1.0f, 2.0f, 3.0f};
  const double sum = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
  EXPECT_NEAR(softmaxAt(logits.data(), 3, 2), std::exp(3.0) / sum, 1e-6);
  EXPECT_NEAR(softmaxAt(logits.data(), 3, 0), std::exp(1.0) / sum, 1e-6);
  // Large logits do not overflow.
  const std::vector<float> large = {1000.0f, 1000.0f};
  EXPECT_NEAR(softmaxAt(large.data(), 2, 1), 0.5, 1e-6);
  // Nothing to read: no speech.
  EXPECT_EQ(softmaxAt(logits.data(), 3, 3), 1.0f);
  const std::vector<float> nan = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
  EXPECT_EQ(softmaxAt(nan.data(), 2, 1), 1.0f);
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
