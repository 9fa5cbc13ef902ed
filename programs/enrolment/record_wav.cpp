#include "record_wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "pocketsphinx/resampler.h"

namespace tavrel::transcriber::linux_backend {

namespace {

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

}  // namespace

bool writeEnrolmentWav(const std::string& path, const std::vector<std::int16_t>& audio,
                       std::string* error) {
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

std::vector<std::int16_t> readEnrolmentAudio(const std::string& path, std::string* error) {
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

}  // namespace tavrel::transcriber::linux_backend
