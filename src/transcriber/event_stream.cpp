#include "event_stream.h"

#include <nlohmann/json.hpp>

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

void emitTo(int fd, std::string_view type, const std::optional<std::string>& transcript,
            const std::optional<std::string>& message) {
  (void)writeAll(fd, formatEvent(type, transcript, message));
}

void emit(std::string_view type, const std::optional<std::string>& transcript,
          const std::optional<std::string>& message) {
  emitTo(kStandardOutput, type, transcript, message);
}

}  // namespace tavrel::transcriber
