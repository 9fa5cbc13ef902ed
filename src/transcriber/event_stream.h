// The event stream: one JSON object per line on standard output, the only channel to the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::transcriber {

inline constexpr int kStandardOutput = 1;

// The line for one Event: compact JSON with "type" and, when given, "transcript" and "message",
// followed by a line feed. Bytes that are not UTF-8 are written as U+FFFD, so that every Event
// has its line and the host still reads the rest of the text.
std::string formatEvent(std::string_view type, const std::optional<std::string>& transcript,
                        const std::optional<std::string>& message);

// Writes the whole of `bytes` to the file descriptor, in order, resuming after short writes and
// interrupted calls, and waiting for a non-blocking descriptor to take more when it is full (a
// host that reads late must still get every line). Returns false when the descriptor refuses the
// bytes for good (a reader that has gone away, say). Allocates nothing.
bool writeAll(int fd, std::string_view bytes);

// Writes one Event line straight to the file descriptor, never through a buffered stream. A failed
// write is not reported: the event stream is the only channel there is.
void emitTo(int fd, std::string_view type, const std::optional<std::string>& transcript = {},
            const std::optional<std::string>& message = {});

// Writes one Event line to standard output.
void emit(std::string_view type, const std::optional<std::string>& transcript = {},
          const std::optional<std::string>& message = {});

}  // namespace tavrel::transcriber
