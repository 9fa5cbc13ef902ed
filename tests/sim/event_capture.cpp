/*
 * Reads back what is written into a pipe, through a hook that the loop runs after its steps and
 * that cuts the bytes into lines.
 */
#include "event_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace tavrel::sim {

EventCapture::EventCapture(SimMainLoop& loop) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  readFd_ = fds[0];
  writeFd_ = fds[1];
  ::fcntl(readFd_, F_SETFL, ::fcntl(readFd_, F_GETFL) | O_NONBLOCK);
  // The hook refers to this object and to the loop, so both must be alive whenever it runs.
  loop.setAfterEachStep([this, &loop] { drain(toMicros(loop.currentTime())); });
}

EventCapture::~EventCapture() {
  ::close(readFd_);
  ::close(writeFd_);
}

void EventCapture::drain(Micros now) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(readFd_, chunk, sizeof chunk);
    if (n <= 0) break;
    partial_.append(chunk, static_cast<std::size_t>(n));
  }
  // A line split over two drains takes the time of the one that brought its line feed.
  for (std::size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
    lines_.push_back({now, partial_.substr(0, end)});
    partial_.erase(0, end + 1);
  }
}

std::vector<std::string> EventCapture::texts() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(l.line);
  return out;
}

}  // namespace tavrel::sim
