#include "event_stream.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>
#include <cerrno>

namespace tavrel::transcriber {

std::string formatEvent(std::string_view type, const std::optional<std::string>& transcript,
                        const std::optional<std::string>& message) {
  // An ordered map keeps "type" first, which makes the lines easier to read; order carries no
  // meaning for the host.
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["type"] = std::string(type);
  if (transcript) event["transcript"] = *transcript;
  if (message) event["message"] = *message;
  // A transcript with bytes that are not UTF-8 is still the transcript: dropping its line would
  // leave the run without its final. Each invalid sequence becomes U+FFFD.
  std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

namespace {

// Blocks until the descriptor can take more bytes, or until it never will (an error or a hang-up,
// which the next write then reports).
void waitUntilWritable(int fd) {
  pollfd request{fd, POLLOUT, 0};
  while (::poll(&request, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitUntilWritable(fd);
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void emitTo(int fd, std::string_view type, const std::optional<std::string>& transcript,
            const std::optional<std::string>& message) {
  (void)writeAll(fd, formatEvent(type, transcript, message));
}

void emit(std::string_view type, const std::optional<std::string>& transcript,
          const std::optional<std::string>& message) {
  emitTo(kStandardOutput, type, transcript, message);
}

}  // namespace tavrel::transcriber
