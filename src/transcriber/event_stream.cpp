#include "event_stream.h"

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <cerrno>

namespace tavrel::transcriber {

std::optional<std::string> formatEvent(std::string_view type,
                                       const std::optional<std::string>& transcript,
                                       const std::optional<std::string>& message) {
  // An ordered map keeps "type" first, which makes the lines easier to read; order carries no
  // meaning for the host.
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["type"] = std::string(type);
  if (transcript) event["transcript"] = *transcript;
  if (message) event["message"] = *message;
  try {
    // The strict handler throws on bytes that are not UTF-8: such a line is dropped rather than
    // repaired, so the host never sees altered text.
    std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    line.push_back('\n');
    return line;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void emitTo(int fd, std::string_view type, const std::optional<std::string>& transcript,
            const std::optional<std::string>& message) {
  if (const auto line = formatEvent(type, transcript, message)) {
    // Nothing can report a failed write: the event stream is the only channel there is.
    (void)writeAll(fd, *line);
  }
}

void emit(std::string_view type, const std::optional<std::string>& transcript,
          const std::optional<std::string>& message) {
  emitTo(kStandardOutput, type, transcript, message);
}

}  // namespace tavrel::transcriber
