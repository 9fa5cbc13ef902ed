// The event stream: one JSON object per line on standard output, the only channel to the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::transcriber {

inline constexpr int kStandardOutput = 1;

// The line for one Event: compact JSON with "type" and, when given, "transcript" and "message",
// followed by a line feed. nullopt when the text cannot be serialised as UTF-8 JSON.
std::optional<std::string> formatEvent(std::string_view type,
                                       const std::optional<std::string>& transcript,
                                       const std::optional<std::string>& message);

// Writes the whole of `bytes` to the file descriptor, resuming after short writes and interrupted
// calls. Returns false when the descriptor refuses the bytes (a closed pipe, say).
bool writeAll(int fd, std::string_view bytes);

// Writes one Event line straight to the file descriptor, never through a buffered stream. A line
// that cannot be serialised is not written, and failures are not reported.
void emitTo(int fd, std::string_view type, const std::optional<std::string>& transcript = {},
            const std::optional<std::string>& message = {});

// Writes one Event line to standard output.
void emit(std::string_view type, const std::optional<std::string>& transcript = {},
          const std::optional<std::string>& message = {});

}  // namespace tavrel::transcriber
