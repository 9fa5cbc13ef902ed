// The event stream: one JSON object per line on standard output, the only channel to the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "write_all.h"

namespace tavrel::transcriber {

inline constexpr int kStandardOutput = 1;

// The line for one Event: compact JSON with "type" and, when given, "transcript" and "message",
// followed by a line feed. Bytes that are not UTF-8 are written as U+FFFD, so that every Event
// has its line and the host still reads the rest of the text.
std::string formatEvent(std::string_view type, const std::optional<std::string>& transcript,
                        const std::optional<std::string>& message);

// Whole writes to a pipe, shared with the device report (write_all.h).
using output::writeAll;

// Writes one Event line straight to the file descriptor, never through a buffered stream. A failed
// write is not reported: the event stream is the only channel there is.
void emitTo(int fd, std::string_view type, const std::optional<std::string>& transcript = {},
            const std::optional<std::string>& message = {});

// Writes one Event line to standard output.
void emit(std::string_view type, const std::optional<std::string>& transcript = {},
          const std::optional<std::string>& message = {});

}  // namespace tavrel::transcriber
