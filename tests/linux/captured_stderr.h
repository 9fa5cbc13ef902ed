// Standard error caught for a test: the decoder's library must write nothing there.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace tavrel::test {

// Runs `work` with standard error sent to a file, and returns what was written there.
inline std::string stderrOf(const std::function<void()>& work) {
  std::fflush(stderr);
  char path[] = "/tmp/tavrel_stderr_XXXXXX";
  const int file = ::mkstemp(path);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  work();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return text;
}

}  // namespace tavrel::test
