// The standard descriptors that a host leaves closed: each gets /dev/null before the program opens
// anything, so that none of the program's own pipes or files becomes its standard input, output
// or error. Each case runs in a child process, which closes its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "standard_error.h"

namespace tavrel::linux_backend {
namespace {

// Whether the descriptor is /dev/null, open for `mode` and left open across an exec.
bool isNowhere(int fd, int mode) {
  struct stat held {};
  struct stat null {};
  const int flags = ::fcntl(fd, F_GETFL);
  return ::fstat(fd, &held) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(held.st_mode) &&
         held.st_rdev == null.st_rdev && flags != -1 && (flags & O_ACCMODE) == mode &&
         ::fcntl(fd, F_GETFD) == 0;
}

// In a child: the descriptors in `closed` (bit n for descriptor n) closed, then the program's
// first steps and a pipe opened after them. 0 when the closed ones hold /dev/null and the pipe
// lies above them; otherwise a bit for each check that failed.
int childOutcome(unsigned closed) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      if (closed & (1u << fd)) ::close(fd);
    }
    fillClosedStandardInputAndOutput();
    sendStandardErrorNowhere();
    int failed = 0;
    int fds[2];
    if (::pipe(fds) != 0 || fds[0] <= 2 || fds[1] <= 2) failed |= 8;
    constexpr int kModes[] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int fd = 0; fd <= 2; ++fd) {
      if ((closed & (1u << fd)) && !isNowhere(fd, kModes[fd])) failed |= 1 << fd;
    }
    ::_exit(failed);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StandardDescriptorsTest, EveryClosedOneGetsDevNullBeforeAnythingIsOpened) {
  for (unsigned closed = 1; closed < 8; ++closed) {
    EXPECT_EQ(childOutcome(closed), 0)
        << "closed: 0b" << ((closed >> 2) & 1) << ((closed >> 1) & 1) << (closed & 1);
  }
}

}  // namespace
}  // namespace tavrel::linux_backend
