// Speech for the recogniser's tests, benchmarks and word error rate tool: a text spoken by
// espeak-ng's formant voices, festival's diphone and HTS voices or piper's natural neural voices,
// as 16 kHz mono 16-bit samples (resampled by sox without dither; espeak-ng's also at another
// rate, as a capture records it), so that runs repeat exactly.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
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
// for none), at `rate` samples a second. False when espeak-ng or sox is missing or fails.
inline bool speak(const std::string& text, const std::string& voice, int speed,
                  const std::string& effect, std::vector<std::int16_t>* out, int rate = 16000) {
  return readSamples("espeak-ng -v " + voice + " -s " + std::to_string(speed) + " --stdout '" +
                         text + "' 2>/dev/null | sox -q -D -t wav - -t raw -r " +
                         std::to_string(rate) + " -c 1 -b 16 -e signed-integer -" + effect +
                         " 2>/dev/null",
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

// Each of `texts` (letters, digits and spaces only) spoken by festival's `voice` as speakFestival
// speaks it with no effect, sample for sample, but all in one festival process: the voice loads
// once instead of once per text, which is most of what a short line costs. Each text is still an
// utterance of its own (a file of its own, synthesised and saved as text2wave does). One entry per
// text, empty where festival failed; all empty when festival is missing.
inline std::vector<std::vector<std::int16_t>> speakFestivalAll(
    const std::vector<std::string>& texts, const std::string& voice, double stretch) {
  std::vector<std::vector<std::int16_t>> spokenTexts(texts.size());
  std::string folder = (std::filesystem::temp_directory_path() / "tavrel-festival-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return spokenTexts;
  const std::filesystem::path dir = folder;
  {
    // Festival runs in the folder, so the script names its files relatively and no path of the
    // machine's ends up inside the script's strings.
    std::ofstream script(dir / "speak.scm");
    script << "(defvar tavrel_out nil)\n"
              "(define (tavrel_save utt)\n"
              "  (utt.wave.resample utt 16000)\n"
              "  (wave.save.data.fp (utt.wave utt) tavrel_out 'raw nil))\n"
              "(set! tts_hooks (list utt.synth tavrel_save))\n"
              "(define (tavrel_speak text wave)\n"
              "  (set! tavrel_out (fopen wave \"wb\"))\n"
              "  (tts_file text (tts_find_text_mode text auto-text-mode-alist))\n"
              "  (fclose tavrel_out))\n";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::ofstream(dir / (std::to_string(i) + ".txt")) << texts[i] << "\n";
      script << "(tavrel_speak \"" << i << ".txt\" \"" << i << ".raw\")\n";
    }
  }
  const std::string voiceExpression = "(voice_" + voice + ")";
  const std::string stretchExpression =
      "(Parameter.set 'Duration_Stretch " + std::to_string(stretch) + ")";
  // Started directly, with no shell between: the voice's name is one argument, whatever it holds.
  const pid_t child = ::fork();
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet < 0 || ::dup2(quiet, STDOUT_FILENO) < 0 || ::dup2(quiet, STDERR_FILENO) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      ::_exit(127);
    }
    ::execlp("festival", "festival", "--batch", voiceExpression.c_str(), stretchExpression.c_str(),
             "speak.scm", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  const bool ran = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
  for (std::size_t i = 0; ran && i < texts.size(); ++i) {
    std::ifstream wave(dir / (std::to_string(i) + ".raw"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(wave)),
                            std::istreambuf_iterator<char>());
    spokenTexts[i].resize(bytes.size() / sizeof(std::int16_t));
    std::copy_n(bytes.data(), spokenTexts[i].size() * sizeof(std::int16_t),
                reinterpret_cast<char*>(spokenTexts[i].data()));
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return spokenTexts;
}

// A string as one word of a shell command, whatever it holds.
inline std::string shellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Appends the samples of a 16 kHz mono 16-bit wav file to *out through the sox `effect` (as for
// speak). False when the file or sox is missing or fails.
inline bool speakFile(const std::string& path, const std::string& effect,
                      std::vector<std::int16_t>* out) {
  return readSamples("sox -q -D " + shellQuoted(path) +
                         " -t raw -r 16000 -c 1 -b 16 -e signed-integer -" + effect +
                         " 2>/dev/null",
                     out);
}

// What speaks the natural neural voices: a script run by the set-up's Python, which has the speech
// synthesis, over the voices the set-up fetched and their pinned digests; the lines it speaks
// are kept in a cache folder, each voice's own.
struct PiperSynthesis {
  std::string python;
  std::string script;  // tests/linux/voices/speak_piper.py
  std::string voices;
  std::string pins;
  std::string cache;
};

// The wav file of each of `texts` spoken by piper's `voice` (en_GB-cori-high, say), 16 kHz mono:
// taken from the cache, and those not there yet spoken now, all in one run of the script. Empty
// when the script fails; it says why on standard error.
inline std::vector<std::string> piperSpeechFiles(const PiperSynthesis& synthesis,
                                                 const std::string& voice,
                                                 const std::vector<std::string>& texts) {
  std::string listPath = (std::filesystem::temp_directory_path() / "tavrel-piper-XXXXXX").string();
  const int list = ::mkstemp(listPath.data());
  if (list < 0) return {};
  ::close(list);
  {
    std::ofstream out(listPath);
    for (const std::string& text : texts) out << text << "\n";
  }
  std::vector<std::string> files;
  const std::string command =
      shellQuoted(synthesis.python) + " -B " + shellQuoted(synthesis.script) + " --voices " +
      shellQuoted(synthesis.voices) + " --pins " + shellQuoted(synthesis.pins) + " --cache " +
      shellQuoted(synthesis.cache) + " --voice " + shellQuoted(voice) + " --texts " +
      shellQuoted(listPath);
  bool ran = false;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, n);
    }
    ran = ::pclose(pipe) == 0;
    for (std::size_t at = 0, end; ran && (end = output.find('\n', at)) != std::string::npos;
         at = end + 1) {
      files.push_back(output.substr(at, end - at));
    }
  }
  ::unlink(listPath.c_str());
  if (!ran || files.size() != texts.size()) return {};
  return files;
}

// `text` spoken by espeak-ng (en-us at 165 words a minute unless told), with half a second of
// silence before and after, at `rate` samples a second. Empty when espeak-ng or sox is missing.
inline std::vector<std::int16_t> spoken(const std::string& text, const std::string& voice = "en-us",
                                        int speed = 165, int rate = 16000) {
  const auto halfSecond = static_cast<std::size_t>(rate / 2);
  std::vector<std::int16_t> audio(halfSecond, 0);
  if (!speak(text, voice, speed, "", &audio, rate)) return {};
  audio.resize(audio.size() + halfSecond, 0);
  return audio;
}

}  // namespace tavrel::test
