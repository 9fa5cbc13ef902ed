// speech-enrol-record: the microphone side of voice enrolment, driven by speech-enrol.
//
//   speech-enrol-record record FILE [--wait SECONDS]
//     Records one utterance from the default microphone, with the capture engine and the voice
//     check of speech-transcriber: the recording starts when the voice starts and ends once the
//     voice has been quiet for the same trailing silence. Writes it to FILE (created for the user
//     alone) as 16 kHz mono 16-bit WAV, the decoder's own format. Progress goes to standard output
//     as lines of words, for the enrolment tool to read:
//       listening RATE CHANNELS     capture has started
//       level RMS                   the loudest buffer since the last line, about ten per second
//       voice                       the voice has started
//       done SECONDS CUT_START CUT_END
//                                   the recording is written; CUT_START is 1 when the voice was
//                                   already there as capture began, CUT_END when it still went on
//                                   at the listening limit
//       failed REASON DESCRIPTION   REASON: no-microphone, start, no-speech, stopped or write
//     Exit status 0 after "done", 1 after "failed".
//
//   speech-enrol-record probe
//     Checks that the default microphone can be recorded from: starts capture and stops it again.
//     Writes "listening RATE CHANNELS" or a "failed" line as above; exit status 0 or 1.
//
//   speech-enrol-record decode [--profile FILE] AUDIO...
//     Decodes each file (16 kHz mono 16-bit: WAV, or raw little-endian when it ends in .raw) with
//     the lighting model, and with the voice profile when one is given (none otherwise, whatever
//     is installed), and writes one line per file: its transcript.
//
//   speech-enrol-record settings
//     Writes what the enrolment tool must agree on with speech-transcriber, one "NAME VALUE" line
//     each (the value is the rest of the line):
//       profile PATH                where speech-transcriber loads the voice profile from; the
//                                   line is left out when the environment names no such folder
//       acoustic-model PATH         the acoustic model that a profile adapts
//       listening-limit SECONDS     the longest utterance that is recorded
//       wait SECONDS                how long "record" waits for the voice by default
//
//   speech-enrol-record check-profile FILE
//     Whether speech-transcriber would load FILE as a voice profile: writes "usable" (exit status
//     0) or "unusable" (exit status 1).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "general_facilities.h"
#include "main_loop.h"
#include "platform.h"
#include "pocketsphinx/decoder.h"
#include "pocketsphinx/resampler.h"
#include "pulse_capture.h"
#include "record_wav.h"
#include "speech_session.h"
#include "utterance_recorder.h"
#include "voice_level.h"

namespace tavrel::transcriber::linux_backend {
namespace {

void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One line of words: the description may hold anything but line ends.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Writes the recorder's reports as progress lines and the recording as a WAV file; ends the main
// loop with the outcome.
class Recorder final : public UtteranceRecorder::Observer {
 public:
  Recorder(std::string out, double waitSeconds, bool probeOnly)
      : out_(std::move(out)), probeOnly_(probeOnly), recorder_(loop_, clock_, *audio_, *this, [&] {
          UtteranceRecorderTiming timing;
          timing.waitSeconds = waitSeconds;
          return timing;
        }()) {}

  int run() {
    recorder_.start(probeOnly_);
    if (!done_) loop_.run();
    return status_;
  }

  void listening(double sampleRate, std::uint32_t channelCount) override {
    line("listening " + std::to_string(static_cast<long>(sampleRate)) + " " +
         std::to_string(channelCount));
    if (probeOnly_) end(0);
  }
  void level(float loudest) override { line("level " + std::to_string(loudest)); }
  void voiceStarted() override { line("voice"); }

  void recorded(const float* samples, std::size_t count, double sampleRate, bool cutStart,
                bool cutEnd) override {
    std::string error;
    std::unique_ptr<SphinxResampler> resampler = SphinxResampler::create(sampleRate, &error);
    if (!resampler) return failed("write", error);
    std::vector<std::int16_t> audio;
    resampler->process(samples, count, &audio);
    resampler->flush(&audio);
    if (!writeEnrolmentWav(out_, audio, &error))
      return failed("write", "cannot write " + out_ + ": " + error);
    char text[96];
    std::snprintf(text, sizeof text, "done %.2f %d %d",
                  static_cast<double>(audio.size()) / kDecoderSampleRate, cutStart ? 1 : 0,
                  cutEnd ? 1 : 0);
    line(text);
    end(0);
  }

  void failed(const std::string& reason, const std::string& description) override {
    line("failed " + reason + " " + oneLine(description));
    end(1);
  }

 private:
  void end(int status) {
    done_ = true;
    status_ = status;
    loop_.quit();
  }

  std::string out_;
  bool probeOnly_;
  bool done_ = false;
  int status_ = 1;
  EventLoop loop_;
  SteadyClock clock_;
  std::unique_ptr<platform::AudioFramework> audio_ = makePulseAudioFramework();
  UtteranceRecorder recorder_;
};

int decode(int argc, char** argv) {
  SphinxModelPaths paths = installedSphinxModelPaths();
  paths.voiceProfile.clear();
  std::vector<std::string> files;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--profile" && i + 1 < argc) {
      paths.voiceProfile = argv[++i];
    } else {
      files.push_back(arg);
    }
  }
  std::string error;
  if (!paths.voiceProfile.empty() && !voiceProfileUsable(paths.voiceProfile)) {
    std::fprintf(stderr, "speech-enrol-record: %s is not a usable voice profile\n",
                 paths.voiceProfile.c_str());
    return 1;
  }
  std::unique_ptr<SphinxDecoder> decoder = SphinxDecoder::create(paths, &error);
  if (!decoder) {
    std::fprintf(stderr, "speech-enrol-record: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& file : files) {
    std::vector<std::int16_t> audio = readEnrolmentAudio(file, &error);
    if (audio.empty()) {
      std::fprintf(stderr, "speech-enrol-record: %s\n",
                   error.empty() ? (file + " holds no audio").c_str() : error.c_str());
      return 1;
    }
    decoder->startUtterance();
    for (std::size_t at = 0; at < audio.size(); at += kTapBufferFrames) {
      decoder->processRaw(audio.data() + at,
                          std::min<std::size_t>(kTapBufferFrames, audio.size() - at));
    }
    decoder->endUtterance();
    line(decoder->hypothesis());
  }
  return 0;
}

// The profile's place follows the environment as speech-transcriber's does; a path that would not
// fit on one line is not given, as the tool could not read it back.
int settings() {
  const std::string profile = voiceProfilePath().string();
  if (!profile.empty() && profile.find('\n') == std::string::npos) line("profile " + profile);
  line(std::string("acoustic-model ") + kSystemAcousticModel);
  char limits[96];
  std::snprintf(limits, sizeof limits, "listening-limit %g\nwait %g", kListeningLimit,
                UtteranceRecorderTiming{}.waitSeconds);
  line(limits);
  return 0;
}

int checkProfile(const char* file) {
  const bool usable = voiceProfileUsable(file);
  line(usable ? "usable" : "unusable");
  return usable ? 0 : 1;
}

int usage() {
  std::fputs(
      "usage: speech-enrol-record record FILE [--wait SECONDS]\n"
      "       speech-enrol-record probe\n"
      "       speech-enrol-record decode [--profile FILE] AUDIO...\n"
      "       speech-enrol-record settings\n"
      "       speech-enrol-record check-profile FILE\n",
      stderr);
  return 2;
}

int run(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "record") == 0) {
    double wait = UtteranceRecorderTiming{}.waitSeconds;
    if (argc == 5 && std::strcmp(argv[3], "--wait") == 0) {
      wait = std::strtod(argv[4], nullptr);
      if (!(wait > 0)) return usage();
    } else if (argc != 3) {
      return usage();
    }
    Recorder recorder(argv[2], wait, false);
    return recorder.run();
  }
  if (argc == 2 && std::strcmp(argv[1], "probe") == 0) {
    Recorder probe("", 0.0, true);
    return probe.run();
  }
  if (argc >= 3 && std::strcmp(argv[1], "decode") == 0) return decode(argc - 2, argv + 2);
  if (argc == 2 && std::strcmp(argv[1], "settings") == 0) return settings();
  if (argc == 3 && std::strcmp(argv[1], "check-profile") == 0) return checkProfile(argv[2]);
  return usage();
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend

int main(int argc, char** argv) {
  return tavrel::transcriber::linux_backend::run(argc, argv);
}
