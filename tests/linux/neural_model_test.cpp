// The neural engine over the model the build converts: spoken instructions give their words, noise
// alone gives none, a model that differs from the manifest's is refused (and the lighting model's
// engine serves instead), and nothing reaches standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "captured_stderr.h"
#include "linux_platform.h"
#include "spoken_audio.h"
#include "whisper/decoder.h"
#include "whisper/engine.h"
#include "written_form.h"

namespace tavrel::transcriber::linux_backend {
namespace {

namespace fs = std::filesystem;
using tavrel::test::stderrOf;

const fs::path kShareDir = TAVREL_TEST_SHARE_DIR;
constexpr std::size_t kRate = 16000;
constexpr std::size_t kSlice = kRate / 10;

std::unique_ptr<UtteranceDecoder> loadNeural() {
  std::string error;
  std::unique_ptr<UtteranceDecoder> decoder =
      neuralDecoderLoader(neuralModelPathsIn(kShareDir.string()))(&error);
  EXPECT_EQ(error, "");
  return decoder;
}

struct Decoded {
  std::vector<std::string> partials;
  std::string final;  // in written form
};

// Feeds the audio in 0.1 s slices, a hypothesis after each as the worker asks, then 1.25 s of
// quiet, as the core gives it before it ends the audio.
Decoded decode(UtteranceDecoder& decoder, std::vector<std::int16_t> audio) {
  audio.resize(audio.size() + kRate * 5 / 4, 0);
  Decoded out;
  EXPECT_TRUE(decoder.startUtterance());
  for (std::size_t at = 0; at < audio.size(); at += kSlice) {
    EXPECT_TRUE(decoder.processRaw(audio.data() + at, std::min(kSlice, audio.size() - at)));
    std::string h = decoder.hypothesis();
    if (!h.empty() && (out.partials.empty() || out.partials.back() != h)) out.partials.push_back(h);
  }
  EXPECT_TRUE(decoder.endUtterance());
  out.final = writtenForm(decoder.hypothesis());
  EXPECT_FALSE(decoder.failed());
  return out;
}

std::vector<std::int16_t> withQuietBefore(std::vector<std::int16_t> speech) {
  std::vector<std::int16_t> audio(kRate / 2, 0);
  audio.insert(audio.end(), speech.begin(), speech.end());
  return audio;
}

// Spoken instructions come out in the written form the host reads, with partial results on the
// way, and the final pass ran as the quiet began: the end of the audio needed none of its own.
TEST(NeuralModel, SpokenInstructionsGiveTheirWrittenForm) {
  struct Row {
    const char* text;
    const char* written;
  };
  const std::vector<Row> rows = {
      {"channel three at full", "channel 3 at full"},
      {"go to cue seven", "go to cue 7"},
      {"channels ten through twenty at forty percent", "channels 10 through 20 at 40%"},
      {"group five at half", "group 5 at half"},
  };
  std::unique_ptr<UtteranceDecoder> decoder;
  std::vector<Decoded> results;
  std::vector<int> finalPasses;
  const std::string log = stderrOf([&] {
    decoder = loadNeural();
    ASSERT_NE(decoder, nullptr);
    for (const Row& row : rows) {
      std::vector<std::int16_t> speech;
      ASSERT_TRUE(tavrel::test::speakFestival(row.text, "kal_diphone", 1.0, "", &speech))
          << "festival and sox are needed";
      results.push_back(decode(*decoder, withQuietBefore(speech)));
      finalPasses.push_back(dynamic_cast<NeuralDecoder&>(*decoder).finalPasses());
    }
  });
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(results[i].final, rows[i].written) << rows[i].text;
    EXPECT_FALSE(results[i].partials.empty()) << rows[i].text;
    EXPECT_EQ(finalPasses[i], 1) << rows[i].text;
  }
  EXPECT_EQ(log, "");
}

// Noise alone gives no words: digital silence and a hum below the voice level never reach the
// model; white noise and a cough-like burst do, and its no-speech probability stops them.
TEST(NeuralModel, NoWordsFromNoSpeech) {
  std::mt19937 random(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  auto noise = [&](double seconds, double sigma) {
    std::vector<std::int16_t> audio(static_cast<std::size_t>(seconds * kRate));
    for (auto& s : audio)
      s = static_cast<std::int16_t>(std::clamp(gauss(random) * sigma, -1.0, 1.0) * 32767);
    return audio;
  };
  std::vector<std::int16_t> hum(3 * kRate);
  for (std::size_t i = 0; i < hum.size(); ++i) {
    hum[i] = static_cast<std::int16_t>(0.01 * 32767 *
                                       std::sin(2 * M_PI * 50 * static_cast<double>(i) / kRate));
  }
  // Two short bursts of high, decaying noise, a quarter of a second each.
  std::vector<std::int16_t> cough(kRate / 2, 0);
  for (int burst = 0; burst < 2; ++burst) {
    double last = 0;
    for (std::size_t i = 0; i < kRate / 4; ++i) {
      const double white = gauss(random);
      const double high = white - last;  // a first difference: mostly high frequencies
      last = white;
      const double envelope = 0.5 * std::exp(-static_cast<double>(i) / (0.06 * kRate));
      cough.push_back(static_cast<std::int16_t>(std::clamp(high * envelope, -1.0, 1.0) * 32767));
    }
    cough.resize(cough.size() + kRate / 5, 0);
  }
  const std::vector<std::pair<const char*, std::vector<std::int16_t>>> rows = {
      {"silence", std::vector<std::int16_t>(3 * kRate, 0)},
      {"hum", hum},
      {"white noise", noise(3.0, 0.05)},
      {"cough", cough},
  };
  std::unique_ptr<UtteranceDecoder> decoder;
  std::vector<Decoded> results;
  const std::string log = stderrOf([&] {
    decoder = loadNeural();
    ASSERT_NE(decoder, nullptr);
    for (const auto& [name, audio] : rows) results.push_back(decode(*decoder, audio));
  });
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(results[i].final, "") << rows[i].first;
  }
  EXPECT_EQ(log, "");
}

// A copy of the built model and its manifest that a test may damage, beside a copy of the
// lighting model's share folder, as an installed tree holds them.
class NeuralModelCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("neural_model_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / kNeuralModelFolder);
    for (const fs::directory_entry& entry : fs::directory_iterator(kShareDir)) {
      if (entry.is_regular_file()) fs::copy_file(entry.path(), root_ / entry.path().filename());
    }
    for (const char* name : {kNeuralModelFileName, kNeuralManifestFileName}) {
      fs::copy_file(kShareDir / kNeuralModelFolder / name, root_ / kNeuralModelFolder / name);
    }
    neural_ = neuralModelPathsIn(root_.string());
    sphinx_ = sphinxModelPathsIn(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path model() const { return neural_.model; }

  fs::path root_;
  NeuralModelPaths neural_;
  SphinxModelPaths sphinx_;
};

// The intact copy loads, and the automatic choice takes the neural engine.
TEST_F(NeuralModelCopy, TheIntactModelLoadsAndServes) {
  EXPECT_TRUE(neuralModelFilesPresent(neural_));
  std::string error;
  std::unique_ptr<UtteranceDecoder> decoder;
  const std::string log =
      stderrOf([&] { decoder = automaticDecoderLoader(neural_, sphinx_)(&error); });
  ASSERT_NE(decoder, nullptr) << error;
  EXPECT_NE(dynamic_cast<NeuralDecoder*>(decoder.get()), nullptr);
  EXPECT_EQ(log, "");
}

// A model that is missing, cut short or changed in one byte, or a manifest that is missing, is
// refused with no description (recognition then reads as unavailable), and the automatic choice
// falls back to the lighting model's engine in the same load.
TEST_F(NeuralModelCopy, ADamagedModelIsRefusedAndTheOtherEngineServes) {
  const auto size = fs::file_size(model());
  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Damage> damages = {
      {"one byte changed",
       [&] {
         std::fstream f(model(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(size / 2));
         f.put('\x5a' ^ static_cast<char>(f.peek()));
       }},
      {"cut short", [&] { fs::resize_file(model(), size - 1); }},
      {"missing", [&] { fs::remove(model()); }},
      {"manifest missing", [&] { fs::remove(neural_.manifest); }},
  };
  const fs::path intact = root_ / "intact.bin";
  fs::copy_file(model(), intact);
  const fs::path manifest = root_ / "intact.manifest";
  fs::copy_file(neural_.manifest, manifest);
  for (const Damage& damage : damages) {
    fs::remove(model());
    fs::copy_file(intact, model());
    fs::remove(neural_.manifest);
    fs::copy_file(manifest, neural_.manifest);
    damage.apply();
    std::string error;
    std::unique_ptr<UtteranceDecoder> neural, chosen;
    const std::string log = stderrOf([&] {
      neural = neuralDecoderLoader(neural_)(&error);
      chosen = automaticDecoderLoader(neural_, sphinx_)(&error);
    });
    EXPECT_EQ(neural, nullptr) << damage.name;
    EXPECT_EQ(error, "") << damage.name;
    ASSERT_NE(chosen, nullptr) << damage.name;
    EXPECT_EQ(dynamic_cast<NeuralDecoder*>(chosen.get()), nullptr) << damage.name;
    EXPECT_TRUE(anyModelFilesReadable(neural_, sphinx_)) << damage.name;
    EXPECT_EQ(log, "") << damage.name;
  }
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
