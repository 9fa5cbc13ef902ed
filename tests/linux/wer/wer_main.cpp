// Word error rate of the recogniser on spoken lighting instructions.
//
// Each line of the instruction list is spoken by several synthetic voices at several speeds
// (espeak-ng, resampled to 16 kHz by sox without dither, so that runs repeat exactly), decoded with
// the lighting model, and compared word by word with the line after the same normalisation on both
// sides. Prints a table of voice x speed and the overall figure; exits with status 1 when the
// overall rate is above the limit.
//
//   sphinx_wer --instructions FILE --models DIR [--max-wer 0.10] [--jobs N] [--verbose]
//              [--arg NAME=VALUE ...] [--restarts N,N,...|none] [--prior FRAMES] [--no-final-pass]
//              [--settled SECONDS] [--lead-in SECONDS] [--tail SECONDS] [--profiles DIR]
//
// --profiles DIR decodes each voice with its own voice profile, DIR/<voice>.means, as the
// enrolment tool makes it for a speaker.
//
// The last options change the decoder's tuning, for measuring alternatives.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "sphinx_decoder.h"
#include "wer_text.h"

namespace {

using tavrel::transcriber::linux_backend::SphinxDecoder;
using tavrel::transcriber::linux_backend::SphinxModelPaths;
using tavrel::transcriber::linux_backend::sphinxModelPathsIn;
using tavrel::transcriber::linux_backend::SphinxTuning;

struct Voice {
  const char* name;
  const char* label;
};

constexpr Voice kVoices[] = {
    {"en-gb", "en-gb"}, {"en-gb-x-rp", "en-gb-x-rp"}, {"en-us", "en-us"}, {"en-us+m3", "en-us+m3"}};
constexpr int kSpeeds[] = {140, 165, 190};

struct Job {
  std::size_t line = 0;
  std::size_t voice = 0;
  std::size_t speed = 0;
  std::string hypothesis;
  std::size_t errors = 0;
  std::size_t words = 0;
  bool ok = false;
  double cpuSeconds = 0.0;
  double audioSeconds = 0.0;
  double endCpuSeconds = 0.0;  // in endUtterance: what the end of the audio still waits for
};

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Speaks `text` and appends it to *out as 16 kHz mono 16-bit samples.
bool speak(const std::string& text, const Voice& voice, int speed, std::vector<std::int16_t>* out) {
  // The lines hold only letters, digits and spaces (checked on reading), so quoting is simple.
  const std::string command = std::string("espeak-ng -v ") + voice.name + " -s " +
                              std::to_string(speed) + " --stdout '" + text +
                              "' 2>/dev/null | sox -q -D -t wav - -t raw -r 16000 -c 1 -b 16 "
                              "-e signed-integer - 2>/dev/null";
  const std::size_t before = out->size();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::int16_t buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, sizeof(buffer[0]), std::size(buffer), pipe)) > 0) {
    out->insert(out->end(), buffer, buffer + n);
  }
  return ::pclose(pipe) == 0 && out->size() > before;
}

}  // namespace

int main(int argc, char** argv) {
  std::string instructionsPath;
  std::string modelDir;
  double maxWer = 0.10;
  unsigned jobsWanted = std::max(1u, std::thread::hardware_concurrency());
  bool verbose = false;
  SphinxTuning tuning;
  double leadInSeconds = 0.5;
  double tailSeconds = 0.3;
  std::string profileDir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--instructions")
      instructionsPath = value();
    else if (arg == "--models")
      modelDir = value();
    else if (arg == "--max-wer")
      maxWer = std::atof(value().c_str());
    else if (arg == "--jobs")
      jobsWanted = static_cast<unsigned>(std::atoi(value().c_str()));
    else if (arg == "--verbose")
      verbose = true;
    else if (arg == "--lead-in")
      leadInSeconds = std::atof(value().c_str());
    else if (arg == "--tail")
      tailSeconds = std::atof(value().c_str());
    else if (arg == "--no-final-pass")
      tuning.finalPass = false;
    else if (arg == "--settled")
      tuning.settledSeconds = std::atof(value().c_str());
    else if (arg == "--profiles")
      profileDir = value();
    else if (arg == "--prior")
      tuning.priorFrames = std::atof(value().c_str());
    else if (arg == "--arg") {
      const std::string pair = value();
      const auto eq = pair.find('=');
      tuning.arguments.emplace_back(pair.substr(0, eq),
                                    eq == std::string::npos ? "" : pair.substr(eq + 1));
    } else if (arg == "--restarts") {
      tuning.restartFrames.clear();
      std::istringstream list(value());
      for (std::string n; std::getline(list, n, ',');) {
        if (n != "none") tuning.restartFrames.push_back(std::atoi(n.c_str()));
      }
    }
  }
  if (instructionsPath.empty() || modelDir.empty()) {
    std::cout << "usage: sphinx_wer --instructions FILE --models DIR [--max-wer X] [--jobs N]\n";
    return 2;
  }

  std::vector<std::string> lines;
  {
    std::ifstream in(instructionsPath);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      if (line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789 ") != std::string::npos) {
        std::cout << "instruction with characters outside [a-z0-9 ]: " << line << "\n";
        return 2;
      }
      lines.push_back(line);
    }
  }
  if (lines.empty()) {
    std::cout << "no instructions in " << instructionsPath << "\n";
    return 2;
  }

  std::vector<Job> jobs;
  for (std::size_t v = 0; v < std::size(kVoices); ++v) {
    for (std::size_t s = 0; s < std::size(kSpeeds); ++s) {
      for (std::size_t l = 0; l < lines.size(); ++l) {
        Job job;
        job.line = l;
        job.voice = v;
        job.speed = s;
        jobs.push_back(job);
      }
    }
  }

  std::atomic<std::size_t> next{0};
  std::atomic<bool> loadFailed{false};
  std::string loadError;
  auto worker = [&](bool reportError) {
    // One decoder per voice, each with that voice's profile when profiles are given.
    std::vector<std::unique_ptr<SphinxDecoder>> decoders;
    for (const Voice& voice : kVoices) {
      SphinxModelPaths paths = sphinxModelPathsIn(modelDir);
      if (!profileDir.empty()) {
        paths.voiceProfile = profileDir + "/" + voice.name + ".means";
        if (!tavrel::transcriber::linux_backend::voiceProfileUsable(paths.voiceProfile)) {
          if (reportError) loadError = "no usable voice profile " + paths.voiceProfile;
          loadFailed = true;
          return;
        }
      }
      std::string error;
      decoders.push_back(SphinxDecoder::create(paths, &error, tuning));
      if (!decoders.back()) {
        if (reportError) loadError = error;
        loadFailed = true;
        return;
      }
    }
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      Job& job = jobs[i];
      SphinxDecoder* decoder = decoders[job.voice].get();
      std::vector<std::int16_t> audio;
      // Silence before and after the speech, as a microphone hears between "ready" and the words.
      audio.assign(static_cast<std::size_t>(leadInSeconds * 16000.0), 0);
      if (!speak(lines[job.line], kVoices[job.voice], kSpeeds[job.speed], &audio)) continue;
      audio.resize(audio.size() + static_cast<std::size_t>(tailSeconds * 16000.0), 0);
      const double cpuStart = threadCpuSeconds();
      decoder->startUtterance();
      // Fed in capture-sized pieces, as the live path does.
      for (std::size_t at = 0; at < audio.size(); at += 1024) {
        decoder->processRaw(audio.data() + at, std::min<std::size_t>(1024, audio.size() - at));
      }
      const double endStart = threadCpuSeconds();
      decoder->endUtterance();
      job.endCpuSeconds = threadCpuSeconds() - endStart;
      job.hypothesis = decoder->hypothesis();
      job.cpuSeconds = threadCpuSeconds() - cpuStart;
      job.audioSeconds = decoder->secondsProcessed();
      const auto reference = tavrel::wer_text::normalisedWords(lines[job.line]);
      job.errors = tavrel::wer_text::wordErrors(reference,
                                                tavrel::wer_text::normalisedWords(job.hypothesis));
      job.words = reference.size();
      job.ok = true;
    }
  };
  std::vector<std::thread> threads;
  const unsigned count =
      std::max(1u, std::min<unsigned>(jobsWanted, static_cast<unsigned>(jobs.size())));
  for (unsigned t = 0; t < count; ++t) threads.emplace_back(worker, t == 0);
  for (auto& t : threads) t.join();
  if (loadFailed) {
    std::cout << "decoder did not load: " << loadError << "\n";
    return 1;
  }

  std::size_t totalErrors = 0;
  std::size_t totalWords = 0;
  std::size_t failedSyntheses = 0;
  double cpuSeconds = 0.0;
  double audioSeconds = 0.0;
  std::map<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::size_t>> cells;
  std::vector<double> endTimes;
  for (const Job& job : jobs) {
    if (!job.ok) {
      ++failedSyntheses;
      continue;
    }
    auto& cell = cells[{job.voice, job.speed}];
    cell.first += job.errors;
    cell.second += job.words;
    totalErrors += job.errors;
    totalWords += job.words;
    cpuSeconds += job.cpuSeconds;
    audioSeconds += job.audioSeconds;
    endTimes.push_back(job.endCpuSeconds);
    if (verbose && job.errors > 0) {
      std::cout << kVoices[job.voice].label << " " << kSpeeds[job.speed] << ": \""
                << lines[job.line] << "\" -> \"" << job.hypothesis << "\"\n";
    }
  }
  if (failedSyntheses > 0) {
    std::cout << failedSyntheses << " utterances could not be synthesised (espeak-ng, sox)\n";
    return 1;
  }

  auto percent = [](std::size_t errors, std::size_t words) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(1)
      << (words ? 100.0 * static_cast<double>(errors) / static_cast<double>(words) : 0.0) << "%";
    return s.str();
  };
  std::cout << "Word error rate, " << lines.size() << " instructions, " << totalWords
            << " words in all"
            << (profileDir.empty() ? "" : ", each voice with its own voice profile") << "\n\n";
  std::cout << std::left << std::setw(14) << "voice";
  for (int speed : kSpeeds)
    std::cout << std::right << std::setw(10) << ("-s " + std::to_string(speed));
  std::cout << std::setw(10) << "all"
            << "\n";
  for (std::size_t v = 0; v < std::size(kVoices); ++v) {
    std::cout << std::left << std::setw(14) << kVoices[v].label << std::right;
    std::size_t e = 0, w = 0;
    for (std::size_t s = 0; s < std::size(kSpeeds); ++s) {
      const auto& cell = cells[{v, s}];
      e += cell.first;
      w += cell.second;
      std::cout << std::setw(10) << percent(cell.first, cell.second);
    }
    std::cout << std::setw(10) << percent(e, w) << "\n";
  }
  std::cout << std::left << std::setw(14) << "all" << std::right;
  for (std::size_t s = 0; s < std::size(kSpeeds); ++s) {
    std::size_t e = 0, w = 0;
    for (std::size_t v = 0; v < std::size(kVoices); ++v) {
      e += cells[{v, s}].first;
      w += cells[{v, s}].second;
    }
    std::cout << std::setw(10) << percent(e, w);
  }
  std::cout << std::setw(10) << percent(totalErrors, totalWords) << "\n";
  std::cout << "\ndecoding: " << std::setprecision(3) << cpuSeconds / audioSeconds
            << " CPU seconds per second of audio (" << audioSeconds << " s of audio)\n";
  std::sort(endTimes.begin(), endTimes.end());
  auto endQuantile = [&](double q) {
    return 1000.0 *
           endTimes[static_cast<std::size_t>(q * static_cast<double>(endTimes.size() - 1))];
  };
  std::cout << "end of utterance: " << std::setprecision(3) << endQuantile(0.5)
            << " CPU ms median, " << endQuantile(0.95) << " at the 95th percentile, "
            << endQuantile(1.0) << " at most\n";

  const double overall = static_cast<double>(totalErrors) / static_cast<double>(totalWords);
  if (overall > maxWer) {
    std::cout << "\noverall word error rate " << percent(totalErrors, totalWords)
              << " is above the limit of " << maxWer * 100.0 << "%\n";
    return 1;
  }
  return 0;
}
