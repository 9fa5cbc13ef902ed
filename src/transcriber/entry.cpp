#include "entry.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "messages.h"

namespace tavrel::transcriber {

std::shared_ptr<SpeechSession> session;

namespace {

// Whether the stream's last read failed only because its descriptor is non-blocking and had
// nothing yet, or a signal came in; the stream can then be read again. The host may have made
// its end non-blocking, as event loops do; the descriptor's flags are the host's too, so they are
// left as they are and the wait happens here.
bool nothingYet(std::FILE* input) {
  return std::ferror(input) && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Blocks until the descriptor has something to read, or never will (an end or an error, which
// the next read then reports).
void waitUntilReadable(int fd) {
  pollfd request{fd, POLLIN, 0};
  while (::poll(&request, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void discardOneLine(std::FILE* input) {
  for (;;) {
    errno = 0;
    const int c = std::getc(input);
    if (c == '\n') return;
    if (c != EOF) continue;
    if (!nothingYet(input)) return;
    std::clearerr(input);
    waitUntilReadable(fileno(input));
  }
}

namespace {

// The "error" line of a message that needs no escaping, built at compile time: the last resort
// runs when memory has run out, so it must not allocate.
constexpr std::string_view kErrorHead = R"({"type":"error","message":")";
constexpr std::string_view kErrorTail = "\"}\n";

template <std::size_t N>
constexpr std::array<char, kErrorHead.size() + N - 1 + kErrorTail.size()> errorLine(
    const char (&message)[N]) {
  std::array<char, kErrorHead.size() + N - 1 + kErrorTail.size()> line{};
  std::size_t at = 0;
  for (char c : kErrorHead) line[at++] = c;
  for (std::size_t i = 0; i + 1 < N; ++i) line[at++] = message[i];
  for (char c : kErrorTail) line[at++] = c;
  return line;
}

constexpr auto kNotEnoughMemoryLine = errorLine(messages::kNotEnoughMemory);
constexpr std::string_view kEndedLine = "{\"type\":\"ended\"}\n";

// A thread that could not start, or memory the system would not map; any other system error is
// a fault of the program and is left to end it.
bool isResourceShortage(const std::system_error& error) {
  return error.code() == std::errc::resource_unavailable_try_again ||
         error.code() == std::errc::not_enough_memory;
}

// Writes what the run still owes the host and ends the process with status 0. The session writes
// its outcome and, as the very last thing before exiting, "ended": a finished session has written
// the one but not yet the other.
[[noreturn]] void endForLackOfResources(platform::System& system, int eventFd) {
  if (!session || !session->isFinished()) {
    (void)writeAll(eventFd,
                   std::string_view(kNotEnoughMemoryLine.data(), kNotEnoughMemoryLine.size()));
  }
  (void)writeAll(eventFd, kEndedLine);
  system.exitProcess(0);
  // The simulator's exitProcess unwinds instead; a real one never returns.
  std::abort();
}

// The stop watcher's hand-off. Should the post find no memory, it is tried again: the run ends
// by itself before long in any case, and the process ends around this thread.
void postStop(platform::MainLoop& mainLoop) {
  for (;;) {
    try {
      // The hand-off holds no reference of its own; it reaches the session through `session`.
      mainLoop.async([] { session->endAudio(); });
      return;
    } catch (const std::bad_alloc&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace

void runSpeechTranscriber(platform::Platform& platform, std::FILE* stopInput, int eventFd) {
#ifdef SIGPIPE
  // A host that closes its end of standard output must not kill the run before it ends with
  // status 0; writes then fail quietly instead.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  session.reset();
  try {
    session = SpeechSession::create(platform, eventFd);
    session->start();

    platform::MainLoop& mainLoop = platform.mainLoop;
    platform.backgroundQueue.async([stopInput, &mainLoop] {
      discardOneLine(stopInput);
      postStop(mainLoop);
    });

    mainLoop.run();
  } catch (const std::bad_alloc&) {
    endForLackOfResources(platform.system, eventFd);
  } catch (const std::system_error& error) {
    if (!isResourceShortage(error)) throw;
    endForLackOfResources(platform.system, eventFd);
  }
}

}  // namespace tavrel::transcriber
