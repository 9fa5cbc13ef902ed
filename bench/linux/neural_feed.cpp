// The neural engine's decoder under an emulated live feed: each 16 kHz mono 16-bit WAV file named
// on standard input (one a line, optionally followed by a tab and the words said) is handed over
// in 0.1 s slices at the pace of real time, as the worker takes capture in, then quiet until the
// core would end the audio (1.25 s after the last voice by level). Time is emulated: a slice is
// taken at its arrival or when the decoder is done with the one before, whichever is later, so a
// run takes only the decoder's own time. One JSON line per file: the final in written form, the
// time from the last voice to the final, from the first voice to the first partial, the passes,
// and whether the lighting grammar accepts the final.
//
// With --real-time the slices are handed over at the wall clock's pace instead, the decoder idle
// between them as it is live: several copies at once then share the cores as live runs do.
//
// Usage: neural_feed [--models SHARE_DIR] [--threads N] [--real-time 1] < list
// --threads sets the threads of each pass (default: as the engine picks them).
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "pocketsphinx/lighting_grammar.h"
#include "voice_level.h"
#include "whisper/decoder.h"
#include "whisper/engine.h"
#include "whisper/model_check.h"
#include "whisper/whisper_passes.h"
#include "written_form.h"

namespace {

using namespace tavrel::transcriber::linux_backend;

std::vector<std::int16_t> readWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t pos = 12;
  while (pos + 8 <= all.size()) {
    std::uint32_t len = 0;
    std::memcpy(&len, &all[pos + 4], 4);
    if (std::memcmp(&all[pos], "data", 4) == 0) {
      const std::size_t n = std::min<std::size_t>(len, all.size() - pos - 8) / 2;
      std::vector<std::int16_t> out(n);
      std::memcpy(out.data(), &all[pos + 8], n * 2);
      return out;
    }
    pos += 8 + len + (len & 1);
  }
  return {};
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o;
}

}  // namespace

int run(int argc, char** argv) {
  std::string share = TAVREL_BENCH_SHARE_DIR;
  int threads = passThreads();
  bool realTime = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--models") share = argv[i + 1];
    if (std::string(argv[i]) == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--real-time") realTime = std::string(argv[i + 1]) != "0";
  }
  const NeuralModelPaths paths = neuralModelPathsIn(share);
  const std::optional<FileDescriptor> file = openCheckedModel(paths);
  if (!file) {
    std::fprintf(stderr, "model missing or damaged: %s\n", paths.model.c_str());
    return 1;
  }
  std::shared_ptr<WhisperModel> model = WhisperModel::load(*file);
  if (!model) return 1;
  const std::shared_ptr<const LightingGrammar> grammar = loadCheckedGrammar(paths);
  NeuralDecoder decoder(makeWhisperPasses(model, threads, grammar));
  constexpr std::size_t kSlice = 1600;  // 0.1 s
  constexpr std::size_t kBlock = 320;
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string path = line.substr(0, line.find('\t'));
    const std::string said =
        line.find('\t') == std::string::npos ? "" : line.substr(line.find('\t') + 1);
    std::vector<std::int16_t> audio = readWav(path);
    // The last voice by level, as the core finds it; quiet follows until 1.25 s after it.
    std::size_t firstVoice = 0, lastVoice = 0;
    bool voice = false;
    for (std::size_t b = 0; b + kBlock <= audio.size(); b += kBlock) {
      float block[kBlock];
      for (std::size_t i = 0; i < kBlock; ++i)
        block[i] = static_cast<float>(audio[b + i]) / 32768.0f;
      if (tavrel::transcriber::levelIsVoice(
              tavrel::transcriber::rootMeanSquareLevel(block, kBlock))) {
        if (!voice) firstVoice = b;
        voice = true;
        lastVoice = b + kBlock;
      }
    }
    const std::size_t end = voice ? lastVoice + 20000 : audio.size();
    audio.resize(std::max(end, audio.size()), 0);
    audio.resize(end);
    decoder.startUtterance();
    double clock = 0;  // emulated seconds since the first sample arrived
    double firstPartial = -1;
    double cpu = 0;
    const double start = now();
    for (std::size_t at = 0; at < audio.size(); at += kSlice) {
      const std::size_t n = std::min(kSlice, audio.size() - at);
      clock = std::max(clock, static_cast<double>(at + n) / 16000.0);
      if (realTime) {
        const double wait = start + clock - now();
        if (wait > 0) {
          const timespec pause{static_cast<time_t>(wait),
                               static_cast<long>(std::fmod(wait, 1.0) * 1e9)};
          nanosleep(&pause, nullptr);
        }
      }
      const double t0 = now();
      decoder.processRaw(audio.data() + at, n);
      const std::string h = decoder.hypothesis();
      const double took = now() - t0;
      cpu += took;
      clock = realTime ? now() - start : clock + took;
      if (firstPartial < 0 && !h.empty())
        firstPartial = clock - static_cast<double>(firstVoice) / 16000.0;
    }
    const double t0 = now();
    decoder.endUtterance();
    const std::string words = decoder.hypothesis();
    const std::string final = writtenForm(words);
    const bool lighting = grammar && grammar->accepts(words);
    const double took = now() - t0;
    clock = realTime ? now() - start
                     : std::max(clock, static_cast<double>(audio.size()) / 16000.0) + took;
    std::printf(
        "{\"file\": \"%s\", \"said\": \"%s\", \"final\": \"%s\", \"voice\": %s, "
        "\"final_after_last_voice_ms\": %.0f, \"end_pass_ms\": %.0f, \"first_partial_ms\": %.0f, "
        "\"partials\": %d, \"finals\": %d, \"decoder_s\": %.3f, \"lighting\": %s}\n",
        escape(path).c_str(), escape(said).c_str(), escape(final).c_str(), voice ? "true" : "false",
        (clock - static_cast<double>(lastVoice) / 16000.0) * 1e3, took * 1e3,
        firstPartial < 0 ? -1.0 : firstPartial * 1e3, decoder.partialPasses(),
        decoder.finalPasses(), cpu + took, lighting ? "true" : "false");
    std::fflush(stdout);
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
}
