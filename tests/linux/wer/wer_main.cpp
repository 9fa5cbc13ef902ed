// Word error rate of the recogniser on spoken lighting instructions.
//
// Each line of the instruction list is spoken by several synthetic voices (tests/linux/
// spoken_audio.h): espeak-ng's formant voices at three speeds, festival's diphone voices kal and
// ked and its HTS voice slt at their own pace, and piper's natural neural voices cori (British),
// john and ljspeech at theirs (--engines chooses among espeak, kal, ked, slt, cori, john and
// ljspeech). Piper's lines are spoken once per build tree and kept there. Each utterance is decoded
// with the lighting model and compared word by word with the line after the same normalisation on
// both sides. Prints a table of voice x speed, and for each engine its word error rate and the
// share of utterances heard exactly; exits with status 1 when an engine's rate is above its limit
// (--max-wer-for ENGINE=X, else --max-wer).
//
// --unrelated takes the lines as ordinary sentences that are no lighting instructions: instead of
// a word error rate it counts the utterances whose transcript the lighting grammar accepts, as a
// host would act on them, and fails when more than --max-accepted of them (a fraction) are. Each
// voice speaks them at its middle speed, in each of the conditions asked for (clean unless told),
// and each condition has its own limit (--max-accepted-for NAME=X, else --max-accepted).
//
// Besides the clean recordings, the same lines can be heard by the espeak-ng and piper voices in
// the conditions of a real room (--conditions): a noise floor of white or pink noise at 30, 20 or
// 10 dB below the speech, the rumble and mains hum of a venue at 10 dB, or the reverberation of a
// medium room (festival's voices are heard clean only, as their limits were set). Noise comes from
// sox in its repeatable mode (fixed seeds), so every run mixes the same samples. Conditions other
// than the clean one hear each voice at the middle speed only. Each condition has its own limit
// (--max-wer-for NAME=X, as the engines have theirs).
//
//   sphinx_wer --instructions FILE --models DIR [--max-wer 0.10] [--jobs N] [--verbose]
//              [--engines espeak,kal,ked,slt,cori,john,ljspeech]
//              [--unrelated --max-accepted 0.02 [--max-accepted-for NAME=X ...]]
//              [--conditions clean,pink30,...] [--max-wer-for NAME=X ...] [--every N]
//              [--condition-every M]
//              [--arg NAME=VALUE ...] [--live-arg NAME=VALUE ...] [--restarts N,N,...|none]
//              [--prior FRAMES] [--no-final-pass] [--no-domain-check]
//              [--settled SECONDS] [--lead-in SECONDS] [--tail SECONDS] [--profiles DIR]
//              [--noise-removal-below DB] [--grammar-candidates N] [--general-arg NAME=VALUE ...]
//
// --every N decodes only every Nth utterance of each condition, for builds that decode slowly;
// --condition-every M takes every Mth of those in the conditions other than the clean one.
//
// --profiles DIR decodes each voice with its own voice profile, DIR/<voice>.means, as the
// enrolment tool makes it for a speaker.
//
// --scores FILE has every search of the domain check decode every utterance and writes, for each
// utterance, the check's scores and what the lighting and the general words would cost, one
// tab-separated line each, under a heading line naming the columns: the judge's rules can then be
// weighed against the lists offline, without decoding again. The transcripts are the same as
// without it.
//
// --engine neural decodes with the neural engine instead of pocketsphinx (--engine sphinx, the
// default), over its model in the models folder's neural/, through the decoder the transcriber
// loads: the audio in 0.1 s slices with the hypothesis read after each, as the recogniser's worker
// does, then the end of the utterance and the final hypothesis. Each of its decoders runs its own
// threads, on a share of the cores of its own (half of them by default each, --jobs to change):
// the CPU seconds are the whole process's, and the end of the utterance is timed on the clock.
// --profiles and --scores are pocketsphinx's alone.
//
// The last options change the pocketsphinx decoder's tuning, for measuring alternatives.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <time.h>

#include "pocketsphinx/decoder.h"
#include "pocketsphinx/library.h"
#include "spoken_audio.h"
#include "wer/wer_conditions.h"
#include "wer/wer_job.h"
#include "wer_text.h"
#include "whisper/engine.h"

namespace tavrel::transcriber::linux_backend {
namespace {

// NAME=VALUE as its name and value ("" without "=").
std::pair<std::string, std::string> setting(const std::string& pair) {
  const auto eq = pair.find('=');
  return {pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1)};
}

// Sets a setting in a list of them, replacing one of the same name.
template <typename Value>
void replaceSetting(std::vector<std::pair<std::string, Value>>* list, const std::string& name,
                    Value value) {
  list->erase(std::remove_if(list->begin(), list->end(),
                             [&](const auto& entry) { return entry.first == name; }),
              list->end());
  list->emplace_back(name, std::move(value));
}

using namespace wer;

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double threadCpuSeconds() {
  return cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// Which recogniser decodes.
enum class Recogniser { kSphinx, kNeural };

// The audio of a neural decoder's utterance as the recogniser's worker hands it over: a slice of
// 0.1 s at a time, the hypothesis read after each. False when the decoder fails.
bool decodeAsTheWorkerDoes(UtteranceDecoder* decoder, const std::vector<std::int16_t>& audio,
                           double* endSeconds, std::string* hypothesis) {
  constexpr std::size_t kSlice = 1600;
  if (!decoder->startUtterance()) return false;
  for (std::size_t at = 0; at < audio.size(); at += kSlice) {
    if (!decoder->processRaw(audio.data() + at, std::min(kSlice, audio.size() - at))) {
      return false;
    }
    decoder->hypothesis();
  }
  const auto endStart = std::chrono::steady_clock::now();
  if (!decoder->endUtterance()) return false;
  *hypothesis = decoder->hypothesis();
  *endSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - endStart).count();
  return !decoder->failed();
}

// Keeps the calling thread to the `share`th of `shares` equal parts of `cores`, so that the
// decoder it loads sizes its threads to that part.
void keepToShare(const std::vector<int>& cores, unsigned share, unsigned shares) {
  const std::size_t each = std::max<std::size_t>(1, cores.size() / shares);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t k = 0; k < each; ++k) CPU_SET(cores[(share * each + k) % cores.size()], &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The tool's whole run, from its command line to its exit status.
int run(int argc, char** argv) {
  std::string instructionsPath;
  std::string modelDir;
  double maxWer = 0.10;
  // As many threads as the process may run on (taskset narrows it), not the machine's count.
  std::vector<int> cores;
  if (cpu_set_t allowed; sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &allowed)) cores.push_back(c);
    }
  }
  unsigned jobsWanted = cores.empty() ? std::max(1u, std::thread::hardware_concurrency())
                                      : static_cast<unsigned>(cores.size());
  bool jobsGiven = false;
  Recogniser recogniser = Recogniser::kSphinx;
  bool verbose = false;
  SphinxTuning tuning;
  double leadInSeconds = 0.5;
  double tailSeconds = 0.3;
  std::string profileDir;
  std::vector<std::size_t> conditions = {0};
  std::map<std::string, double> conditionLimits;
  std::size_t every = 1;
  std::size_t conditionEvery = 1;
  std::vector<std::string> engines = {"espeak"};
  bool unrelated = false;
  double maxAccepted = 0.02;
  std::map<std::string, double> acceptedLimits;
  std::string scoresPath;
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
      jobsWanted = static_cast<unsigned>(std::atoi(value().c_str())), jobsGiven = true;
    else if (arg == "--engine") {
      const std::string name = value();
      if (name != "sphinx" && name != "neural") {
        std::cout << "unknown engine " << name << " (sphinx, neural)\n";
        return 2;
      }
      recogniser = name == "neural" ? Recogniser::kNeural : Recogniser::kSphinx;
    } else if (arg == "--verbose")
      verbose = true;
    else if (arg == "--unrelated")
      unrelated = true;
    else if (arg == "--scores") {
      scoresPath = value();
      tuning.domainDecodeEverything = true;
    } else if (arg == "--max-accepted")
      maxAccepted = std::atof(value().c_str());
    else if (arg == "--max-accepted-for") {
      const auto [name, limit] = setting(value());
      acceptedLimits[name] = std::atof(limit.c_str());
    } else if (arg == "--engines") {
      engines.clear();
      std::istringstream list(value());
      for (std::string name; std::getline(list, name, ',');) {
        if (std::none_of(std::begin(kVoices), std::end(kVoices),
                         [&](const Voice& v) { return name == v.engine; })) {
          std::cout << "unknown engine " << name
                    << " (espeak, kal, ked, slt, cori, john, ljspeech)\n";
          return 2;
        }
        engines.push_back(name);
      }
    } else if (arg == "--lead-in")
      leadInSeconds = std::atof(value().c_str());
    else if (arg == "--tail")
      tailSeconds = std::atof(value().c_str());
    else if (arg == "--grammar-candidates")
      tuning.grammarCandidates = std::atoi(value().c_str());
    else if (arg == "--grammar-gap")
      tuning.grammarScoreGap = std::atof(value().c_str());
    else if (arg == "--no-final-pass")
      tuning.finalPass = false;
    else if (arg == "--no-domain-check")
      tuning.domainCheck = false;
    else if (arg == "--domain-margins") {
      // POSTERIOR,PHONE_LOOP,GENERAL: the judge's three thresholds.
      std::istringstream list(value());
      std::string n;
      if (std::getline(list, n, ',')) tuning.domainJudge.posteriorFrom = std::atoi(n.c_str());
      if (std::getline(list, n, ',')) tuning.domainJudge.phoneLoopMargin = std::atof(n.c_str());
      if (std::getline(list, n, ',')) tuning.domainJudge.generalMargin = std::atof(n.c_str());
    } else if (arg == "--settled")
      tuning.settledSeconds = std::atof(value().c_str());
    else if (arg == "--profiles")
      profileDir = value();
    else if (arg == "--noise-removal-below")
      tuning.noiseRemovalBelowDb = std::atof(value().c_str());
    else if (arg == "--every")
      every = std::max<std::size_t>(1, static_cast<std::size_t>(std::atoi(value().c_str())));
    else if (arg == "--condition-every")
      conditionEvery =
          std::max<std::size_t>(1, static_cast<std::size_t>(std::atoi(value().c_str())));
    else if (arg == "--conditions") {
      conditions.clear();
      std::istringstream list(value());
      for (std::string name; std::getline(list, name, ',');) {
        const auto found = std::find_if(std::begin(kConditions), std::end(kConditions),
                                        [&](const Condition& c) { return name == c.name; });
        if (found == std::end(kConditions)) {
          std::cout << "unknown condition " << name << "\n";
          return 2;
        }
        conditions.push_back(static_cast<std::size_t>(found - std::begin(kConditions)));
      }
    } else if (arg == "--max-wer-for") {
      const std::string pair = value();
      const auto eq = pair.find('=');
      if (eq == std::string::npos) {
        std::cout << "--max-wer-for takes NAME=LIMIT\n";
        return 2;
      }
      conditionLimits[pair.substr(0, eq)] = std::atof(pair.substr(eq + 1).c_str());
    } else if (arg == "--prior")
      tuning.priorFrames = tuning.finalPriorFrames = std::atof(value().c_str());
    else if (arg == "--final-prior")
      tuning.finalPriorFrames = std::atof(value().c_str());
    else if (arg == "--live-arg") {
      const auto [name, text] = setting(value());
      replaceSetting(&tuning.liveArguments, name, text);
    } else if (arg == "--arg") {
      const auto [name, text] = setting(value());
      tuning.arguments.emplace_back(name, text);
    } else if (arg == "--general-arg") {
      const auto [name, text] = setting(value());
      replaceSetting(&tuning.generalSearchSettings, name, std::atof(text.c_str()));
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
  const bool neural = recogniser == Recogniser::kNeural;
  if (neural && (!profileDir.empty() || !scoresPath.empty())) {
    std::cout << "--profiles and --scores are for the sphinx engine only\n";
    return 2;
  }
  // Two cores to each neural decoder unless told, as many as the machine it is made for has.
  if (neural && !jobsGiven) jobsWanted = std::max<unsigned>(1, jobsWanted / 2);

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

  auto chosen = [&](const Voice& voice) {
    return std::find(engines.begin(), engines.end(), voice.engine) != engines.end();
  };
  std::vector<Job> jobs;
  for (std::size_t c : conditions) {
    std::size_t index = 0;
    for (std::size_t v = 0; v < std::size(kVoices); ++v) {
      // The rooms' conditions are heard by the espeak-ng and piper voices; festival's are heard
      // clean only, as their limits were set.
      if (!chosen(kVoices[v]) || (c != 0 && kVoices[v].kind == Engine::kFestival)) continue;
      for (std::size_t s = 0; s < std::size(kSpeeds); ++s) {
        // Ordinary sentences, and every condition but the clean one, each voice at its middle
        // speed; the voices but espeak-ng's have only that one.
        const bool middleOnly = c != 0 || unrelated || kVoices[v].kind != Engine::kEspeak;
        if (middleOnly && s != kMiddleSpeed) continue;
        for (std::size_t l = 0; l < lines.size(); ++l) {
          if (index++ % (c == 0 ? every : every * conditionEvery) != 0) continue;
          Job job;
          job.condition = c;
          job.line = l;
          job.voice = v;
          job.speed = s;
          jobs.push_back(job);
        }
      }
    }
  }
  std::vector<std::vector<float>> noises(std::size(kConditions));
  for (std::size_t c : conditions) {
    if (kConditions[c].noise == Noise::kNone || !noises[c].empty()) continue;
    noises[c] = makeNoise(kConditions[c].noise);
    if (noises[c].size() < static_cast<std::size_t>(kNoiseSeconds * 16000.0) / 2) {
      std::cout << "sox could not make the noise of condition " << kConditions[c].name << "\n";
      return 1;
    }
  }

  // Whether the lighting grammar accepts a transcript, for --unrelated and --scores: the decoder's
  // own words, as the recogniser's final pass weighs them.
  std::function<bool(const std::string&)> acceptsLighting;
  if (unrelated || !scoresPath.empty()) {
    std::ifstream file(modelDir + "/" + kGrammarFileName, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (auto grammar = LightingGrammar::parse(text)) {
      acceptsLighting = [g = std::make_shared<const LightingGrammar>(std::move(*grammar))](
                            const std::string& words) { return g->accepts(words); };
    }
  }
  if ((unrelated || !scoresPath.empty()) && !acceptsLighting) {
    std::cout << "no lighting grammar to judge the transcripts by\n";
    return 2;
  }

  // Each festival voice speaks all the lines its clean utterances need in one process of its own,
  // started now beside the decoders: loading the voice once per line cost more than the speech.
  // The samples are the same as speaking each line alone. espeak-ng starts in no time, and the
  // rooms' effects are sox's, so those are still spoken as each job comes.
  using SpokenLines = std::vector<std::vector<std::int16_t>>;
  std::map<std::size_t, std::shared_future<SpokenLines>> festivalLines;
  for (std::size_t v = 0; v < std::size(kVoices); ++v) {
    if (kVoices[v].kind != Engine::kFestival) continue;
    std::vector<std::size_t> needed;
    for (const Job& job : jobs) {
      if (job.voice == v && kConditions[job.condition].soxEffect[0] == '\0') {
        needed.push_back(job.line);
      }
    }
    if (needed.empty()) continue;
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    festivalLines[v] = std::async(std::launch::async, [&lines, needed, name = kVoices[v].name] {
                         std::vector<std::string> texts;
                         for (std::size_t l : needed) texts.push_back(lines[l]);
                         SpokenLines spokenTexts = tavrel::test::speakFestivalAll(texts, name, 1.0);
                         SpokenLines byLine(lines.size());
                         for (std::size_t i = 0; i < needed.size(); ++i) {
                           byLine[needed[i]] = std::move(spokenTexts[i]);
                         }
                         return byLine;
                       }).share();
  }
  // Each piper voice likewise, in every condition: its lines come from the build tree's cache, or
  // are spoken now, once each, and the rooms' effects apply to the files.
  using SpeechFiles = std::vector<std::string>;
  std::map<std::size_t, std::shared_future<SpeechFiles>> piperFiles;
  for (std::size_t v = 0; v < std::size(kVoices); ++v) {
    if (kVoices[v].kind != Engine::kPiper) continue;
    std::vector<std::size_t> needed;
    for (const Job& job : jobs) {
      if (job.voice == v) needed.push_back(job.line);
    }
    if (needed.empty()) continue;
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    piperFiles[v] = std::async(std::launch::async, [&lines, needed, &voice = kVoices[v]] {
                      std::vector<std::string> texts;
                      for (std::size_t l : needed) texts.push_back(lines[l]);
                      const SpeechFiles files = piperSpeechFiles(voice, texts);
                      SpeechFiles byLine(lines.size());
                      for (std::size_t i = 0; i < files.size(); ++i) {
                        byLine[needed[i]] = files[i];
                      }
                      return byLine;
                    }).share();
  }

  // The decoders run side by side on every thread; the library's failed allocations then end the
  // process, as they would by themselves, instead of making every decoder wait its turn.
  tavrel::transcriber::linux_backend::setSphinxAllocationGuard(false);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> loadFailed{false};
  std::atomic<std::size_t> failedDecodings{0};
  std::string loadError;
  const unsigned count =
      std::max(1u, std::min<unsigned>(jobsWanted, static_cast<unsigned>(jobs.size())));
  auto worker = [&](unsigned slot) {
    const bool reportError = slot == 0;
    std::unique_ptr<UtteranceDecoder> neuralDecoder;
    if (neural) {
      if (!cores.empty()) keepToShare(cores, slot, count);
      std::string error;
      try {
        neuralDecoder = neuralDecoderLoader(neuralModelPathsIn(modelDir))(&error);
      } catch (const std::bad_alloc&) {
        error = "out of memory";
      }
      if (!neuralDecoder) {
        if (reportError) {
          loadError = error.empty() ? "the neural model in " + modelDir +
                                          "/neural is missing or differs from its manifest"
                                    : error;
        }
        loadFailed = true;
        return;
      }
    }
    // With profiles, one decoder per voice, each with that voice's profile; without, one for all.
    std::vector<std::unique_ptr<SphinxDecoder>> decoders(std::size(kVoices));
    for (std::size_t v = 0; v < std::size(kVoices) && !neural; ++v) {
      const Voice& voice = kVoices[v];
      if (profileDir.empty() ? v > 0 : !chosen(voice)) continue;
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
      decoders[v] = SphinxDecoder::create(paths, &error, tuning);
      if (!decoders[v]) {
        if (reportError) loadError = error;
        loadFailed = true;
        return;
      }
    }
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      Job& job = jobs[i];
      SphinxDecoder* decoder = decoders[profileDir.empty() ? 0 : job.voice].get();
      std::vector<std::int16_t> audio;
      // Silence before and after the speech, as a microphone hears between "ready" and the words.
      audio.assign(static_cast<std::size_t>(leadInSeconds * 16000.0), 0);
      const Condition& condition = kConditions[job.condition];
      const std::size_t speechBegin = audio.size();
      const auto spokenBefore = festivalLines.find(job.voice);
      const auto spokenFile = piperFiles.find(job.voice);
      if (spokenBefore != festivalLines.end() && condition.soxEffect[0] == '\0') {
        const std::vector<std::int16_t>& spokenLine = spokenBefore->second.get()[job.line];
        if (spokenLine.empty()) continue;
        audio.insert(audio.end(), spokenLine.begin(), spokenLine.end());
      } else if (spokenFile != piperFiles.end()) {
        const std::string& file = spokenFile->second.get()[job.line];
        if (file.empty() || !tavrel::test::speakFile(file, condition.soxEffect, &audio)) continue;
      } else if (!speakLine(lines[job.line], kVoices[job.voice], job.speed, condition.soxEffect,
                            &audio)) {
        continue;
      }
      const std::size_t speechEnd = audio.size();
      audio.resize(audio.size() + static_cast<std::size_t>(tailSeconds * 16000.0), 0);
      if (condition.noise != Noise::kNone) {
        // Each utterance hears another stretch of the noise, the same one in every run.
        addNoise(noises[job.condition], condition.snrDb,
                 (i * 7919u * 16u) % noises[job.condition].size(), speechBegin, speechEnd, &audio);
      }
      if (neuralDecoder) {
        if (!decodeAsTheWorkerDoes(neuralDecoder.get(), audio, &job.endCpuSeconds,
                                   &job.hypothesis)) {
          ++failedDecodings;
          continue;
        }
        job.audioSeconds = static_cast<double>(audio.size()) / 16000.0;
      } else {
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
      }
      const auto reference = tavrel::wer_text::normalisedWords(lines[job.line]);
      job.errors = tavrel::wer_text::wordErrors(reference,
                                                tavrel::wer_text::normalisedWords(job.hypothesis));
      job.words = reference.size();
      job.exact = job.errors == 0;
      if (unrelated && acceptsLighting) {
        job.accepted = acceptsLighting(job.hypothesis);
      }
      if (!scoresPath.empty()) {
        job.scores = scoresLine(decoder->domainReview(), job, reference, acceptsLighting);
      }
      job.ok = true;
    }
  };
  std::vector<std::thread> threads;
  const double processCpuStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  for (unsigned t = 0; t < count; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  // The neural decoders' threads are their own: what they cost is the process's.
  const double processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processCpuStart;
  if (loadFailed) {
    std::cout << "decoder did not load: " << loadError << "\n";
    return 1;
  }
  if (failedDecodings > 0) {
    std::cout << failedDecodings << " utterances could not be decoded: the decoder failed\n";
    return 1;
  }

  // The voice x speed table is of the clean recordings; every engine and every condition gets
  // its own total.
  struct Tally {
    std::size_t errors = 0;
    std::size_t words = 0;
    std::size_t utterances = 0;
    std::size_t exact = 0;
    std::size_t accepted = 0;
    void add(const Job& job) {
      errors += job.errors;
      words += job.words;
      ++utterances;
      exact += job.exact ? 1 : 0;
      accepted += job.accepted ? 1 : 0;
    }
  };
  std::size_t failedSyntheses = 0;
  double decodingCpuSeconds = neural ? processCpu : 0.0;
  double audioSeconds = 0.0;
  std::map<std::pair<std::size_t, std::size_t>, Tally> cells;
  std::map<std::string, Tally> byEngine;
  std::map<std::size_t, Tally> byCondition;
  std::vector<double> endTimes;
  for (const Job& job : jobs) {
    if (!job.ok) {
      ++failedSyntheses;
      continue;
    }
    byCondition[job.condition].add(job);
    decodingCpuSeconds += job.cpuSeconds;
    audioSeconds += job.audioSeconds;
    endTimes.push_back(job.endCpuSeconds);
    const bool shown = unrelated ? job.accepted || job.hypothesis.empty() : job.errors > 0;
    if (verbose && shown) {
      std::cout << kConditions[job.condition].name << " " << kVoices[job.voice].label << " "
                << kSpeeds[job.speed] << ": \"" << lines[job.line] << "\" -> \"" << job.hypothesis
                << "\"" << (job.accepted ? " (a lighting instruction)" : "") << "\n";
    }
    if (job.condition != 0) continue;
    cells[{job.voice, job.speed}].add(job);
    byEngine[kVoices[job.voice].engine].add(job);
  }
  if (failedSyntheses > 0) {
    std::cout << failedSyntheses
              << " utterances could not be synthesised (espeak-ng, festival's text2wave and its "
                 "voices, piper's voices through speak_piper.py, sox)\n";
    return 1;
  }

  auto percent = [](std::size_t part, std::size_t whole) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(1)
      << (whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0) << "%";
    return s.str();
  };
  auto limitOf = [&](const std::string& name) {
    const auto limit = conditionLimits.find(name);
    return limit == conditionLimits.end() ? maxWer : limit->second;
  };
  auto shownLimit = [](double limit) {
    std::ostringstream shown;
    shown << std::fixed << std::setprecision(1) << limit * 100.0 << "%";
    return shown.str();
  };
  std::vector<std::string> overLimit;
  auto printHeading = [](const char* what) {
    std::cout << std::left << std::setw(14) << what << std::right << std::setw(12) << "utterances"
              << std::setw(10) << "words" << std::setw(10) << "WER" << std::setw(10) << "exact"
              << std::setw(10) << "limit"
              << "\n";
  };
  // One engine's or condition's row, against the limit of that name.
  auto printRow = [&](const std::string& name, const Tally& tally) {
    const double limit = limitOf(name);
    std::cout << std::left << std::setw(14) << name << std::right << std::setw(12)
              << tally.utterances << std::setw(10) << tally.words << std::setw(10)
              << percent(tally.errors, tally.words) << std::setw(10)
              << percent(tally.exact, tally.utterances) << std::setw(10) << shownLimit(limit)
              << "\n";
    if (tally.words > 0 &&
        static_cast<double>(tally.errors) > limit * static_cast<double>(tally.words)) {
      overLimit.push_back("word error rate " + name + " " + percent(tally.errors, tally.words) +
                          " is above its limit of " + shownLimit(limit));
    }
  };
  if (unrelated) {
    auto printAcceptedHeading = [](const char* what) {
      std::cout << std::left << std::setw(14) << what << std::right << std::setw(12) << "utterances"
                << std::setw(12) << "accepted" << std::setw(10) << "share" << std::setw(10)
                << "limit"
                << "\n";
    };
    // A row of accepted sentences; with a limit (a condition's), checked against it.
    auto printAcceptedRow = [&](const std::string& name, const Tally& tally,
                                const std::string& limitName) {
      std::cout << std::left << std::setw(14) << name << std::right << std::setw(12)
                << tally.utterances << std::setw(12) << tally.accepted << std::setw(10)
                << percent(tally.accepted, tally.utterances);
      if (limitName.empty()) {
        std::cout << "\n";
        return;
      }
      const auto named = acceptedLimits.find(limitName);
      const double limit = named == acceptedLimits.end() ? maxAccepted : named->second;
      std::cout << std::setw(10) << shownLimit(limit) << "\n";
      if (static_cast<double>(tally.accepted) > limit * static_cast<double>(tally.utterances)) {
        overLimit.push_back("the share of ordinary sentences heard as lighting instructions" +
                            std::string(limitName == "clean" ? "" : " in " + limitName) + " " +
                            percent(tally.accepted, tally.utterances) + " is above its limit of " +
                            shownLimit(limit));
      }
    };
    std::cout << lines.size() << " ordinary sentences, heard as lighting instructions\n";
    if (byCondition.count(0) > 0) {
      std::cout << "\n";
      printAcceptedHeading("engine");
      for (const auto& [engine, tally] : byEngine) printAcceptedRow(engine, tally, "");
      printAcceptedRow("all", byCondition[0], "clean");
    }
    if (conditions.size() > 1 || conditions[0] != 0) {
      std::cout << "\nby condition (each voice at its middle speed, festival's heard clean only)\n";
      printAcceptedHeading("condition");
      for (std::size_t c : conditions) {
        if (c != 0) printAcceptedRow(kConditions[c].name, byCondition[c], kConditions[c].name);
      }
    }
  } else if (byCondition.count(0) > 0) {
    std::size_t words = 0;
    for (const auto& [engine, tally] : byEngine) words += tally.words;
    std::cout << "Word error rate, " << lines.size() << " instructions, " << words
              << " words in all" << (every > 1 ? " (a share of the utterances)" : "")
              << (profileDir.empty() ? "" : ", each voice with its own voice profile") << "\n\n";
    std::cout << std::left << std::setw(14) << "voice";
    for (int speed : kSpeeds)
      std::cout << std::right << std::setw(10) << ("-s " + std::to_string(speed));
    std::cout << std::setw(10) << "all"
              << "\n";
    for (std::size_t v = 0; v < std::size(kVoices); ++v) {
      if (!chosen(kVoices[v])) continue;
      std::cout << std::left << std::setw(14) << kVoices[v].label << std::right;
      Tally voice;
      for (std::size_t s = 0; s < std::size(kSpeeds); ++s) {
        const auto cell = cells.find({v, s});
        if (cell == cells.end()) {
          std::cout << std::setw(10) << "-";
          continue;
        }
        voice.errors += cell->second.errors;
        voice.words += cell->second.words;
        std::cout << std::setw(10) << percent(cell->second.errors, cell->second.words);
      }
      std::cout << std::setw(10) << percent(voice.errors, voice.words) << "\n";
    }
    std::cout << "\nby engine (festival's and piper's voices at their own pace)\n";
    printHeading("engine");
    for (const std::string& engine : engines) printRow(engine, byEngine[engine]);
  }
  if (!unrelated && (conditions.size() > 1 || conditions[0] != 0)) {
    std::cout << "\nby condition (espeak-ng's voices at -s " << kSpeeds[kMiddleSpeed]
              << ", piper's at their own pace)\n";
    printHeading("condition");
    for (std::size_t c : conditions) {
      if (c != 0) printRow(kConditions[c].name, byCondition[c]);
    }
  }
  std::cout << "\ndecoding: " << std::setprecision(3) << decodingCpuSeconds / audioSeconds
            << " CPU seconds per second of audio (" << audioSeconds << " s of audio"
            << (neural ? ", " + std::to_string(count) + " decoders side by side" : "") << ")\n";
  std::sort(endTimes.begin(), endTimes.end());
  auto endQuantile = [&](double q) {
    return 1000.0 *
           endTimes[static_cast<std::size_t>(q * static_cast<double>(endTimes.size() - 1))];
  };
  std::cout << "end of utterance: " << std::setprecision(3) << endQuantile(0.5)
            << (neural ? " ms on the clock" : " CPU ms") << " median, " << endQuantile(0.95)
            << " at the 95th percentile, " << endQuantile(1.0) << " at most\n";

  if (!scoresPath.empty()) {
    std::ofstream out(scoresPath);
    out << kScoresHeading << "\n";
    for (const Job& job : jobs) {
      if (!job.ok) continue;
      out << kVoices[job.voice].engine << "\t" << kVoices[job.voice].name << "\t"
          << kSpeeds[job.speed] << "\t" << job.line << "\t"
          << (unrelated ? "ordinary" : "instruction") << "\t" << lines[job.line] << "\t"
          << job.scores << "\n";
    }
    if (!out) {
      std::cout << "could not write " << scoresPath << "\n";
      return 1;
    }
  }

  for (const std::string& line : overLimit) std::cout << "\n" << line << "\n";
  return overLimit.empty() ? 0 : 1;
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend

int main(int argc, char** argv) {
  return tavrel::transcriber::linux_backend::run(argc, argv);
}
