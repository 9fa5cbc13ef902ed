// Where the time goes between the last voice of an instruction and its final hypothesis, for the
// decoder as the worker thread drives it: spoken instructions cut after their last loud stretch,
// 1.45 s of silence after them, fed a tenth of a second at a time. Every call is timed (wall and
// thread CPU), and a worker that starts each slice once its audio has arrived and the slice before
// it is done gives the moment the final hypothesis would be ready, against the end of the audio
// 1.25 s after the last voice. Run with busy loops beside it to see a loaded machine.
//
//   sphinx_final_breakdown [--models DIR] [--rounds N] [--no-check] [--candidates N] [--fresh]
//                          [--general-arg NAME=VALUE ...] [--instruction TEXT ...]
//
// --fresh loads the models anew for each instruction, as each run of the program does.
// --instruction replaces the three instructions; --general-arg sets one of the general search's
// own settings.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pocketsphinx/decoder.h"
#include "spoken_audio.h"

namespace {

using tavrel::transcriber::linux_backend::SphinxDecoder;
using tavrel::transcriber::linux_backend::SphinxTuning;

constexpr double kRate = 16000.0;
constexpr std::size_t kSlice = 1600;
constexpr std::size_t kTapFrames = 1024;
constexpr double kVoiceThreshold = 0.012;
constexpr double kQuietThatEnds = 1.25;

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double wall() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Where the last tap buffer louder than the fixture's voice threshold ends.
std::size_t lastVoice(const std::vector<std::int16_t>& audio) {
  std::size_t last = 0;
  for (std::size_t start = 0; start + kTapFrames <= audio.size(); start += kTapFrames / 4) {
    double sum = 0;
    for (std::size_t i = start; i < start + kTapFrames; ++i) {
      const double s = audio[i] / 32768.0;
      sum += s * s;
    }
    if (std::sqrt(sum / kTapFrames) > kVoiceThreshold) last = start + kTapFrames;
  }
  return last;
}

struct Row {
  std::string text;
  double speech = 0;
  std::vector<std::pair<double, double>> settles;  // (seconds after the last voice, wall s)
  double settleCpu = 0;
  double endWall = 0;
  double ready = 0;  // final hypothesis ready, seconds after the last voice
  std::string words;
};

Row measure(SphinxDecoder& decoder, const std::string& text, const std::string& voice) {
  std::vector<std::int16_t> spoken;
  tavrel::test::speak(text, voice, 160, "", &spoken);
  std::vector<std::int16_t> audio(static_cast<std::size_t>(0.3 * kRate), 0);
  audio.insert(audio.end(), spoken.begin(), spoken.begin() + static_cast<long>(lastVoice(spoken)));
  const std::size_t voiceEnd = audio.size();
  const std::size_t end = voiceEnd + static_cast<std::size_t>(kQuietThatEnds * kRate);
  audio.resize(end, 0);

  Row row;
  row.text = text;
  row.speech = static_cast<double>(voiceEnd) / kRate - 0.3;
  decoder.startUtterance();
  double workerAt = 0;  // the simulated worker's clock, in seconds of audio from the start
  for (std::size_t at = 0; at < audio.size(); at += kSlice) {
    const std::size_t n = std::min(kSlice, audio.size() - at);
    const int before = decoder.settles();
    const double w0 = wall();
    const double c0 = threadCpu();
    decoder.processRaw(audio.data() + at, n);
    const double took = wall() - w0;
    const double arrived = static_cast<double>(at + n) / kRate;
    workerAt = std::max(workerAt, arrived) + took;
    if (decoder.settles() != before) {
      row.settles.emplace_back(arrived - static_cast<double>(voiceEnd) / kRate, took);
      row.settleCpu += threadCpu() - c0;
    }
  }
  const double w0 = wall();
  decoder.endUtterance();
  row.endWall = wall() - w0;
  row.ready = std::max(workerAt, static_cast<double>(end) / kRate) + row.endWall -
              static_cast<double>(voiceEnd) / kRate;
  row.words = decoder.hypothesis();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  std::string models = TAVREL_BENCH_SHARE_DIR;
  int rounds = 1;
  bool fresh = false;
  SphinxTuning tuning;
  std::vector<std::string> own;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--models" && i + 1 < argc) {
      models = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--fresh") {
      fresh = true;
    } else if (a == "--no-check") {
      tuning.domainCheck = false;
    } else if (a == "--candidates" && i + 1 < argc) {
      tuning.grammarCandidates = std::atoi(argv[++i]);
    } else if (a == "--general-arg" && i + 1 < argc) {
      const std::string pair = argv[++i];
      const auto eq = pair.find('=');
      tuning.generalSearchSettings.emplace_back(
          pair.substr(0, eq), eq == std::string::npos ? 0.0 : std::atof(pair.c_str() + eq + 1));
    } else if (a == "--instruction" && i + 1 < argc) {
      own.emplace_back(argv[++i]);
    } else {
      std::fprintf(stdout, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const auto load = [&] {
    std::string error;
    auto decoder = SphinxDecoder::create(
        tavrel::transcriber::linux_backend::sphinxModelPathsIn(models), &error, tuning);
    if (!decoder) std::fprintf(stdout, "%s\n", error.c_str());
    return decoder;
  };
  auto decoder = load();
  if (!decoder) return 1;
  std::vector<std::string> texts = {
      "go to cue twelve",
      "channels one thru twelve at sixty percent",
      "fade channels one through six to fifty percent over ten seconds",
  };
  if (!own.empty()) texts = own;
  std::printf("%-64s %6s %7s  %-28s %6s %6s  words\n", "instruction", "speech", "ready",
              "settles (after voice: wall)", "cpu", "end");
  for (int r = 0; r < rounds; ++r) {
    for (const auto& voice : {std::string("en-gb"), std::string("en-us")}) {
      for (const auto& text : texts) {
        if (fresh && !(decoder = load())) return 1;
        const Row row = measure(*decoder, text, voice);
        std::string settles;
        for (const auto& [after, took] : row.settles) {
          char part[40];
          std::snprintf(part, sizeof part, "%.2f:%.3f ", after, took);
          settles += part;
        }
        std::printf("%-64s %6.2f %7.3f  %-28s %6.3f %6.3f  %s\n", (voice + " " + text).c_str(),
                    row.speech, row.ready, settles.c_str(), row.settleCpu, row.endWall,
                    row.words.c_str());
      }
    }
  }
  return 0;
}
