#include "wer/wer_conditions.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "spoken_audio.h"

namespace tavrel::transcriber::linux_backend::wer {

std::vector<std::string> piperSpeechFiles(const Voice& voice,
                                          const std::vector<std::string>& texts) {
  // Where the build put them: the set-up's Python and voices, the cache in the build tree.
  const tavrel::test::PiperSynthesis synthesis{TAVREL_SETUP_PYTHON, TAVREL_PIPER_SCRIPT,
                                               TAVREL_PIPER_VOICES, TAVREL_PIPER_PINS,
                                               TAVREL_PIPER_CACHE};
  return tavrel::test::piperSpeechFiles(synthesis, voice.name, texts);
}

bool speakLine(const std::string& text, const Voice& voice, std::size_t speed,
               const std::string& effect, std::vector<std::int16_t>* out) {
  switch (voice.kind) {
    case Engine::kFestival:
      return tavrel::test::speakFestival(text, voice.name, 1.0, effect, out);
    case Engine::kPiper: {
      const std::vector<std::string> files = piperSpeechFiles(voice, {text});
      return !files.empty() && tavrel::test::speakFile(files[0], effect, out);
    }
    case Engine::kEspeak:
      break;
  }
  return tavrel::test::speak(text, voice.name, kSpeeds[speed], effect, out);
}

std::vector<float> makeNoise(Noise kind) {
  auto fromSox = [](const char* synth) {
    std::vector<std::int16_t> samples;
    // -R: the repeatable mode, with fixed seeds for the generators.
    tavrel::test::readSamples(
        std::string("sox -R -q -n -t raw -r 16000 -c 1 -b 16 -e signed-integer - synth ") +
            std::to_string(static_cast<int>(kNoiseSeconds)) + " " + synth + " 2>/dev/null",
        &samples);
    return std::vector<float>(samples.begin(), samples.end());
  };
  auto normalised = [](std::vector<float> v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    const double rms = v.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(v.size()));
    if (rms > 0.0) {
      for (float& x : v) x = static_cast<float>(x / rms);
    }
    return v;
  };
  switch (kind) {
    case Noise::kNone:
      return {};
    case Noise::kWhite:
      return normalised(fromSox("whitenoise vol 0.5"));
    case Noise::kPink:
      return normalised(fromSox("pinknoise vol 0.5"));
    case Noise::kVenue: {
      // Low rumble (brown noise below 120 Hz) and 50 Hz mains hum with its harmonics, in equal
      // parts.
      std::vector<float> rumble = normalised(fromSox("brownnoise vol 0.5 lowpass 120"));
      std::vector<float> hum(rumble.size());
      for (std::size_t i = 0; i < hum.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        hum[i] =
            static_cast<float>(std::sin(2 * M_PI * 50 * t) + 0.5 * std::sin(2 * M_PI * 100 * t) +
                               0.3 * std::sin(2 * M_PI * 150 * t));
      }
      hum = normalised(std::move(hum));
      for (std::size_t i = 0; i < rumble.size(); ++i) rumble[i] += hum[i];
      return normalised(std::move(rumble));
    }
  }
  return {};
}

void addNoise(const std::vector<float>& noise, double snrDb, std::size_t offset,
              std::size_t speechBegin, std::size_t speechEnd, std::vector<std::int16_t>* audio) {
  // The speech's level over its sounding samples: the pauses espeak-ng leaves are digital silence.
  double sum = 0.0;
  std::size_t sounding = 0;
  for (std::size_t i = speechBegin; i < speechEnd; ++i) {
    const double x = (*audio)[i];
    if (std::abs(x) < 64.0) continue;
    sum += x * x;
    ++sounding;
  }
  if (sounding == 0 || noise.empty()) return;
  const double gain = std::sqrt(sum / static_cast<double>(sounding)) / std::pow(10.0, snrDb / 20.0);
  for (std::size_t i = 0; i < audio->size(); ++i) {
    const double mixed = (*audio)[i] + gain * noise[(offset + i) % noise.size()];
    (*audio)[i] = static_cast<std::int16_t>(std::clamp(std::lround(mixed), -32768L, 32767L));
  }
}

}  // namespace tavrel::transcriber::linux_backend::wer
