// Writing to the host's end of a pipe: the one output path of both programs.
#pragma once

#include <string_view>

namespace tavrel::output {

// Writes the whole of `bytes` to the file descriptor, in order, resuming after short writes and
// interrupted calls, and waiting for a non-blocking descriptor to take more when it is full (a
// host that reads late must still get every byte). Returns false when the descriptor refuses the
// bytes for good (a reader that has gone away, say). Allocates nothing.
bool writeAll(int fd, std::string_view bytes);

}  // namespace tavrel::output
