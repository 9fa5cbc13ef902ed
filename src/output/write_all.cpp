#include "write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel::output {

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

}  // namespace tavrel::output
