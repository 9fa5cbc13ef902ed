// Captures the event stream that the session writes to its file descriptor, each line stamped
// with the virtual time of the main-loop step that wrote it.
#pragma once

#include <string>
#include <vector>

#include "sim_platform.h"

namespace tavrel::sim {

struct StampedLine {
  Micros at;
  std::string line;  // without its line feed
  bool operator==(const StampedLine&) const = default;
};

class EventCapture {
 public:
  // Hooks into the loop so that every step's output is stamped with that step's time.
  explicit EventCapture(SimMainLoop& loop);
  ~EventCapture();
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  int fd() const { return writeFd_; }
  // Reads what is waiting and stamps it with the clock's current time.
  void drain(Micros now);
  const std::vector<StampedLine>& lines() const { return lines_; }
  std::vector<std::string> texts() const;
  // Bytes written that do not end in a line feed.
  const std::string& pending() const { return partial_; }

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  std::string partial_;
  std::vector<StampedLine> lines_;
};

}  // namespace tavrel::sim
