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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "general_facilities.h"
#include "main_loop.h"
#include "platform.h"
#include "pulse_capture.h"
#include "speech_session.h"
#include "sphinx_decoder.h"
#include "sphinx_resampler.h"
#include "utterance_recorder.h"
#include "voice_level.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sees no order between libpulse's loop thread creating its lock at start-up and
// the main thread's first lock of it right after (the library is not instrumented), and reports a
// race inside pa_mutex_lock when the first call follows the engine's creation at once, as it does
// here. Only that report is silenced.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n";
}
#endif

namespace {

using namespace tavrel::transcriber;
using namespace tavrel::transcriber::linux_backend;

void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One line of words: the description may hold anything but line ends.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

struct WavFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
};

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Writes 16 kHz mono 16-bit WAV to a file that only the user may read, in one step: a partial
// file beside it is renamed over the name at the end.
bool writeWav(const std::string& path, const std::vector<std::int16_t>& audio, std::string* error) {
  std::string data;
  const auto bytes = static_cast<std::uint32_t>(audio.size() * 2);
  data += "RIFF";
  put32(data, 36 + bytes);
  data += "WAVEfmt ";
  put32(data, 16);
  put16(data, 1);  // PCM
  put16(data, 1);
  put32(data, static_cast<std::uint32_t>(kDecoderSampleRate));
  put32(data, static_cast<std::uint32_t>(kDecoderSampleRate) * 2);
  put16(data, 2);
  put16(data, 16);
  data += "data";
  put32(data, bytes);
  for (std::int16_t s : audio) put16(data, static_cast<std::uint16_t>(s));

  const std::string partial = path + ".partial";
  ::unlink(partial.c_str());
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::strerror(errno);
      ::close(fd);
      ::unlink(partial.c_str());
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(partial.c_str(), path.c_str()) != 0) {
    *error = std::strerror(errno);
    ::unlink(partial.c_str());
    return false;
  }
  return true;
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
    if (!writeWav(out_, audio, &error))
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

// 16 kHz mono 16-bit samples of a WAV or raw file; empty with *error set when it is not that.
std::vector<std::int16_t> readAudio(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    *error = "cannot read " + path;
    return {};
  }
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) |
                                      (static_cast<unsigned char>(data[at + 1]) << 8));
  };
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
  };
  std::size_t begin = 0;
  std::size_t size = data.size();
  if (path.size() < 4 || path.compare(path.size() - 4, 4, ".raw") != 0) {
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) {
      *error = path + " is not a WAV file";
      return {};
    }
    WavFormat format;
    size = 0;
    for (std::size_t at = 12; at + 8 <= data.size();) {
      const std::uint32_t length = u32(at + 4);
      const std::string id = data.substr(at, 4);
      if (id == "fmt " && length >= 16 && at + 24 <= data.size()) {
        format = {u32(at + 12), u16(at + 10), u16(at + 22)};
      } else if (id == "data") {
        begin = at + 8;
        size = std::min<std::size_t>(length, data.size() - begin);
        break;
      }
      at += 8 + length + (length & 1);
    }
    if (format.rate != 16000 || format.channels != 1 || format.bits != 16 || begin == 0) {
      *error = path + " is not 16 kHz mono 16-bit audio";
      return {};
    }
  }
  std::vector<std::int16_t> samples(size / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(u16(begin + 2 * i));
  }
  return samples;
}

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
    std::vector<std::int16_t> audio = readAudio(file, &error);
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

int usage() {
  std::fputs(
      "usage: speech-enrol-record record FILE [--wait SECONDS]\n"
      "       speech-enrol-record probe\n"
      "       speech-enrol-record decode [--profile FILE] AUDIO...\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
  return usage();
}
