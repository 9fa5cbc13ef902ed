#include "standard_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define TAVREL_SANITIZED 1
#endif

namespace tavrel::linux_backend {

void fillClosedStandardInputAndOutput() {
  constexpr struct {
    int fd;
    int mode;
  } kStandard[] = {{STDIN_FILENO, O_RDONLY}, {STDOUT_FILENO, O_WRONLY}};
  for (const auto& [fd, mode] : kStandard) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, which is this one: those below it are open by now. Left open
    // across an exec, as a standard descriptor is.
    const int nowhere = ::open("/dev/null", mode);
    if (nowhere < 0 || nowhere == fd) continue;
    (void)::dup2(nowhere, fd);
    ::close(nowhere);
  }
}

void sendStandardErrorNowhere() {
#ifdef TAVREL_SANITIZED
  // A copy above the standard three, closed on exec, for the sanitizers' reports alone.
  const int original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (original >= 0) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(original)));
  }
#endif
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nowhere < 0) return;
  if (nowhere == STDERR_FILENO) {
    // Standard error was closed and /dev/null took its place; it stays open across an exec too.
    (void)::fcntl(STDERR_FILENO, F_SETFD, 0);
    return;
  }
  (void)::dup2(nowhere, STDERR_FILENO);
  ::close(nowhere);
}

}  // namespace tavrel::linux_backend
