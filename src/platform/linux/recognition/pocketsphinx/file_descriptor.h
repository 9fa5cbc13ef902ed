// An open file descriptor, closed with its owner: the model files and the voice profile's sealed
// copy stay open while the library may read them by their /proc/self/fd path.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>

namespace tavrel::transcriber::linux_backend {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // The name by which the library opens this very file, whatever has become of its path since.
  std::string procPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace tavrel::transcriber::linux_backend
