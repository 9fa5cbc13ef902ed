// The voices that speak the instructions of the word error rate tool, and the rooms they are
// heard in: the synthetic voices at their speeds, the noise floors and the reverberation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::transcriber::linux_backend::wer {

enum class Engine { kEspeak, kFestival, kPiper };

struct Voice {
  const char* engine;  // the name --engines knows it by
  Engine kind;
  const char* name;  // the engine's own name of the voice
  const char* label;
};

inline constexpr Voice kVoices[] = {
    {"espeak", Engine::kEspeak, "en-gb", "en-gb"},
    {"espeak", Engine::kEspeak, "en-gb-x-rp", "en-gb-x-rp"},
    {"espeak", Engine::kEspeak, "en-us", "en-us"},
    {"espeak", Engine::kEspeak, "en-us+m3", "en-us+m3"},
    {"kal", Engine::kFestival, "kal_diphone", "festival kal"},
    {"ked", Engine::kFestival, "ked_diphone", "festival ked"},
    {"slt", Engine::kFestival, "cmu_us_slt_arctic_hts", "festival slt"},
    // Natural neural voices, a British one first.
    {"cori", Engine::kPiper, "en_GB-cori-high", "piper cori"},
    {"john", Engine::kPiper, "en_US-john-medium", "piper john"},
    {"ljspeech", Engine::kPiper, "en_US-ljspeech-medium", "piper ljspeech"}};
// espeak-ng's words a minute; festival's and piper's voices speak at their own pace, the middle
// column.
inline constexpr int kSpeeds[] = {140, 165, 190};

// The conditions a recording is heard in.
enum class Noise { kNone, kWhite, kPink, kVenue };
struct Condition {
  const char* name;
  Noise noise;
  double snrDb;
  const char* soxEffect;  // applied to the speech as it is synthesised; "" for none
};
inline constexpr Condition kConditions[] = {
    {"clean", Noise::kNone, 0.0, ""},
    {"white30", Noise::kWhite, 30.0, ""},
    {"white20", Noise::kWhite, 20.0, ""},
    {"white10", Noise::kWhite, 10.0, ""},
    {"pink30", Noise::kPink, 30.0, ""},
    {"pink20", Noise::kPink, 20.0, ""},
    {"pink10", Noise::kPink, 10.0, ""},
    {"venue10", Noise::kVenue, 10.0, ""},
    // A medium room: half reverberance, half high-frequency damping, half the largest room.
    {"reverb", Noise::kNone, 0.0, " reverb 50 50 50"},
};
inline constexpr std::size_t kMiddleSpeed = 1;

// Speaks `text` in `voice` at its `speed` (an index of kSpeeds), with the sox `effect` applied, as
// 16 kHz mono samples appended to *out; false when the engine or sox fails.
bool speakLine(const std::string& text, const Voice& voice, std::size_t speed,
               const std::string& effect, std::vector<std::int16_t>* out);

// The wav file of each of `texts` spoken by the piper `voice`, from the build tree's cache of
// spoken lines or spoken now (tests/linux/spoken_audio.h); empty when the synthesis fails.
std::vector<std::string> piperSpeechFiles(const Voice& voice,
                                          const std::vector<std::string>& texts);

inline constexpr double kNoiseSeconds = 40.0;

// A noise of the given kind at an RMS of 1, kNoiseSeconds long; empty for none or on failure.
std::vector<float> makeNoise(Noise kind);

// Adds `noise` (RMS 1) to the whole of *audio, `snrDb` below the level of the speech in
// [speechBegin, speechEnd), starting at `offset` in the noise.
void addNoise(const std::vector<float>& noise, double snrDb, std::size_t offset,
              std::size_t speechBegin, std::size_t speechEnd, std::vector<std::int16_t>* audio);

}  // namespace tavrel::transcriber::linux_backend::wer
