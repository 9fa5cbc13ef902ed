// Speech for the recogniser's tests, benchmarks and word error rate tool: a text spoken by
// espeak-ng's formant voices or festival's diphone and HTS voices, as 16 kHz mono 16-bit samples
// (resampled by sox without dither), so that runs repeat exactly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace tavrel::test {

// Runs a shell command and appends what it writes, 16-bit samples, to *out. False when the command
// fails or writes nothing.
inline bool readSamples(const std::string& command, std::vector<std::int16_t>* out) {
  const std::size_t before = out->size();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::int16_t buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, sizeof(buffer[0]), std::size(buffer), pipe)) > 0;) {
    out->insert(out->end(), buffer, buffer + n);
  }
  return ::pclose(pipe) == 0 && out->size() > before;
}

// Appends `text` (letters, digits and spaces only: it is quoted as it is) spoken by espeak-ng's
// `voice` at `speed` words a minute to *out, through the sox `effect` (" reverb 50 50 50", say; ""
// for none). False when espeak-ng or sox is missing or fails.
inline bool speak(const std::string& text, const std::string& voice, int speed,
                  const std::string& effect, std::vector<std::int16_t>* out) {
  return readSamples("espeak-ng -v " + voice + " -s " + std::to_string(speed) + " --stdout '" +
                         text +
                         "' 2>/dev/null | sox -q -D -t wav - -t raw -r 16000 -c 1 -b 16 "
                         "-e signed-integer -" +
                         effect + " 2>/dev/null",
                     out);
}

// Appends `text` (letters, digits and spaces only) spoken by festival's `voice` (kal_diphone,
// ked_diphone, cmu_us_slt_arctic_hts: the name after "voice_") to *out, its durations stretched
// by `stretch` (1 is the voice's own pace, above 1 slower), through the sox `effect` as above.
// Festival writes 16 kHz samples itself; sox only applies the effect. False when text2wave, the
// voice or sox is missing or fails.
inline bool speakFestival(const std::string& text, const std::string& voice, double stretch,
                          const std::string& effect, std::vector<std::int16_t>* out) {
  const std::string raw = " -t raw -r 16000 -c 1 -b 16 -e signed-integer ";
  return readSamples("echo '" + text + "' | text2wave -eval '(voice_" + voice +
                         ")' -eval \"(Parameter.set 'Duration_Stretch " + std::to_string(stretch) +
                         ")\" -F 16000 -otype raw -o /dev/stdout 2>/dev/null | sox -q -D" + raw +
                         "-" + raw + "-" + effect + " 2>/dev/null",
                     out);
}

// `text` spoken by espeak-ng (en-us at 165 words a minute unless told), with half a second of
// silence before and after. Empty when espeak-ng or sox is missing.
inline std::vector<std::int16_t> spoken(const std::string& text, const std::string& voice = "en-us",
                                        int speed = 165) {
  std::vector<std::int16_t> audio(8000, 0);
  if (!speak(text, voice, speed, "", &audio)) return {};
  audio.resize(audio.size() + 8000, 0);
  return audio;
}

}  // namespace tavrel::test
