// Speech for the recogniser's tests: a text spoken by espeak-ng, as 16 kHz mono 16-bit samples.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace tavrel::test {

// `text` (letters and spaces only) spoken by espeak-ng's en-us voice, with half a second of
// silence before and after. Empty when espeak-ng or sox is missing.
inline std::vector<std::int16_t> spoken(const std::string& text) {
  std::vector<std::int16_t> audio(8000, 0);
  const std::string command = "espeak-ng -v en-us -s 165 --stdout '" + text +
                              "' 2>/dev/null | sox -q -D -t wav - -t raw -r 16000 -c 1 -b 16 "
                              "-e signed-integer - 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::int16_t buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 2, std::size(buffer), pipe)) > 0;) {
    audio.insert(audio.end(), buffer, buffer + n);
  }
  if (::pclose(pipe) != 0 || audio.size() == 8000) return {};
  audio.resize(audio.size() + 8000, 0);
  return audio;
}

}  // namespace tavrel::test
