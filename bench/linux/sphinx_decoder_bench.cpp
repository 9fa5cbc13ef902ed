// Speed of the offline recogniser: loading the models (with and without a voice profile, with and
// without checking them against their manifest), the manifest check alone, checking a voice
// profile, decoding a spoken instruction fed in capture-sized buffers (with the counter "xRT", CPU
// seconds per second of audio), what endUtterance still has to do at the end of the audio, and
// converting 48 kHz capture buffers to 16 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "pocketsphinx/decoder.h"
#include "pocketsphinx/resampler.h"
#include "spoken_audio.h"

namespace tavrel::transcriber::linux_backend {
namespace {

const std::string kShareDir = TAVREL_BENCH_SHARE_DIR;

const std::vector<std::int16_t>& instruction() {
  static const std::vector<std::int16_t> audio =
      tavrel::test::spoken("channels one thru ten at fifty percent time three", "en-gb");
  return audio;
}

// The model's own means have the shape of a voice profile.
const std::string kProfile = std::string(kSystemAcousticModel) + "/means";

// Arg 0: with a voice profile (1), whose means replace the model's. Arg 1: the files checked
// against the build's manifest first (1, as the program does), or taken as they are (0).
void BM_LoadModels(benchmark::State& state) {
  SphinxModelPaths paths = sphinxModelPathsIn(kShareDir);
  if (state.range(0) == 1) paths.voiceProfile = kProfile;
  if (state.range(1) == 0) paths.manifest.clear();
  for (auto _ : state) {
    auto decoder = SphinxDecoder::create(paths);
    if (!decoder) state.SkipWithError("models did not load");
    benchmark::DoNotOptimize(decoder.get());
  }
}
BENCHMARK(BM_LoadModels)
    ->ArgNames({"profile", "checked"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The check against the manifest alone: reading all 8 MB of model files (from a warm file cache)
// and their SHA-256.
void BM_CheckModelManifest(benchmark::State& state) {
  const SphinxModelPaths paths = sphinxModelPathsIn(kShareDir);
  for (auto _ : state) {
    if (!tavrel::transcriber::linux_backend::modelFilesMatchManifest(paths)) {
      state.SkipWithError("the models do not match their manifest");
    }
  }
}
BENCHMARK(BM_CheckModelManifest)->Unit(benchmark::kMillisecond);

// What the program does before "ready" when the user has a voice profile.
void BM_CheckVoiceProfile(benchmark::State& state) {
  for (auto _ : state) {
    if (!voiceProfileUsable(kProfile)) state.SkipWithError("the profile is not usable");
  }
}
BENCHMARK(BM_CheckVoiceProfile)->Unit(benchmark::kMicrosecond);

void BM_DecodeInstruction(benchmark::State& state) {
  auto decoder = SphinxDecoder::create(sphinxModelPathsIn(kShareDir));
  const auto& audio = instruction();
  for (auto _ : state) {
    decoder->startUtterance();
    for (std::size_t at = 0; at < audio.size(); at += 1024) {
      decoder->processRaw(audio.data() + at, std::min<std::size_t>(1024, audio.size() - at));
    }
    decoder->endUtterance();
    benchmark::DoNotOptimize(decoder->hypothesis());
  }
  const double seconds = static_cast<double>(audio.size()) / 16000.0;
  // CPU seconds per second of audio: per-iteration time over the audio's length.
  state.counters["xRT"] = benchmark::Counter(
      seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(std::to_string(seconds) + " s of audio");
}
BENCHMARK(BM_DecodeInstruction)->Unit(benchmark::kMillisecond);

// The time from the end of the audio to the final hypothesis, after the 1.25 s of quiet that end
// the audio live: with the utterance settled during the quiet (argument 1, the default tuning), and
// with all the work left to the end (argument 0).
void BM_EndUtterance(benchmark::State& state) {
  tavrel::transcriber::linux_backend::SphinxTuning tuning;
  if (state.range(0) == 0) tuning.settledSeconds = -1.0;
  auto decoder = SphinxDecoder::create(sphinxModelPathsIn(kShareDir), nullptr, tuning);
  std::vector<std::int16_t> audio = instruction();
  audio.resize(audio.size() + 20000, 0);
  for (auto _ : state) {
    state.PauseTiming();
    decoder->startUtterance();
    for (std::size_t at = 0; at < audio.size(); at += 1024) {
      decoder->processRaw(audio.data() + at, std::min<std::size_t>(1024, audio.size() - at));
    }
    state.ResumeTiming();
    decoder->endUtterance();
  }
  state.SetLabel(state.range(0) ? "settled during the quiet" : "all work at the end");
}
// Each iteration decodes the whole instruction untimed first: a fixed count keeps the run short.
BENCHMARK(BM_EndUtterance)->Arg(1)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_Resample48kBuffer(benchmark::State& state) {
  auto resampler = SphinxResampler::create(48000.0);
  std::vector<float> buffer(1024);
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = std::sin(0.05f * static_cast<float>(i));
  std::vector<std::int16_t> out;
  for (auto _ : state) {
    out.clear();
    resampler->process(buffer.data(), buffer.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Resample48kBuffer);

}  // namespace
}  // namespace tavrel::transcriber::linux_backend

BENCHMARK_MAIN();
