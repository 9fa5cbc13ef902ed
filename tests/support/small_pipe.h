// Pipes as small, or as full, as a test needs them, on any POSIX system. Where the system lets a
// program set a pipe's size (Linux's F_SETPIPE_SZ) the pipe is made 4096 bytes; elsewhere its
// size is what the system gives, and is found by filling the pipe through a non-blocking write
// end until it takes no more.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace tavrel::test_support {

// Writes 'x' into the pipe until it is full; the bytes written, or 0 when a write failed for
// another reason. The write end's mode is as it was afterwards.
inline std::size_t fillPipe(int writeFd) {
  const int flags = ::fcntl(writeFd, F_GETFL);
  if (flags < 0 || ::fcntl(writeFd, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
  // Large writes first, so that a pipe that grows for them has grown, then smaller ones down to
  // a single byte, so that no room is left.
  const std::string chunk(65536, 'x');
  std::size_t written = 0;
  bool failed = false;
  for (std::size_t size = chunk.size(); size > 0 && !failed; size /= 2) {
    for (;;) {
      const ssize_t n = ::write(writeFd, chunk.data(), size);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else {
        failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        break;
      }
    }
  }
  ::fcntl(writeFd, F_SETFL, flags);
  return failed ? 0 : written;
}

// Makes the pipe as small as this system lets a test make it and leaves it empty; the bytes it
// holds, or 0 on failure.
inline std::size_t makePipeSmall(int readFd, int writeFd) {
#ifdef F_SETPIPE_SZ
  (void)readFd;
  return ::fcntl(writeFd, F_SETPIPE_SZ, 4096) == 4096 ? 4096 : 0;
#else
  const std::size_t capacity = fillPipe(writeFd);
  char chunk[4096];
  for (std::size_t left = capacity; left > 0;) {
    const ssize_t n = ::read(readFd, chunk, left < sizeof chunk ? left : sizeof chunk);
    if (n <= 0) return 0;
    left -= static_cast<std::size_t>(n);
  }
  return capacity;
#endif
}

// Fills the pipe with 'x' but for about `room` bytes; the bytes now waiting in it, or 0 on
// failure. Where the size cannot be set, the room is made by reading back from a full pipe, so
// a system that frees it only in larger steps may leave none: the writer waits all the same.
inline std::size_t fillPipeLeavingRoom(int readFd, int writeFd, std::size_t room) {
#ifdef F_SETPIPE_SZ
  (void)readFd;
  if (::fcntl(writeFd, F_SETPIPE_SZ, 4096) != 4096) return 0;
  const std::string filler(4096 - room, 'x');
  return ::write(writeFd, filler.data(), filler.size()) == static_cast<ssize_t>(filler.size())
             ? filler.size()
             : 0;
#else
  const std::size_t full = fillPipe(writeFd);
  std::string back(room, '\0');
  if (full <= room || ::read(readFd, back.data(), room) != static_cast<ssize_t>(room)) return 0;
  return full - room;
#endif
}

}  // namespace tavrel::test_support
