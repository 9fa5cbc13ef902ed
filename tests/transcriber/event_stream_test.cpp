// The event line format and the writer that puts whole lines on a file descriptor.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <vector>

#include "event_stream.h"
#include "harness.h"
#include "small_pipe.h"

namespace tavrel::transcriber {
namespace {

// Checks event lines in three stages: formatEvent's text against lines written out by hand,
// writeAll and emitTo through real pipes, and a whole session whose recogniser returns broken
// UTF-8. The format and host cases are tables, each feeding one parameterised body. The pipe tests
// share an owner of the two descriptors in which -1 means closed, so a test that closes an end
// itself also stores -1. Where the data outgrows the pipe, reading and writing run on separate
// threads, since one thread doing both would block.
struct FormatCase {
  const char* name;
  std::optional<std::string> transcript;
  std::optional<std::string> message;
  std::string expected;
};

class EventFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EventFormat, IsOneCompactJsonLine) {
  const auto& c = GetParam();
  // The presence of a message picks the type: "Message" is formatted as an error, every other row
  // as a partial.
  const auto line = formatEvent(c.message ? "error" : "partial", c.transcript, c.message);
  ASSERT_EQ(line, c.expected);
  // Exactly one line, and it reads back to the same members, as far as they are UTF-8.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // The parser throws on invalid UTF-8, so this also shows that the replacements left a
  // well-formed document.
  const auto parsed = nlohmann::json::parse(line);
  // Text with replaced bytes cannot equal its input: "caf\xe9 five" comes back with EF BF BD in
  // place of E9. The exact comparison above covers those rows.
  if (c.transcript &&
      parsed.at("transcript").get<std::string>().find("\xef\xbf\xbd") == std::string::npos) {
    EXPECT_EQ(parsed.at("transcript"), *c.transcript);
  }
  if (c.message &&
      parsed.at("message").get<std::string>().find("\xef\xbf\xbd") == std::string::npos) {
    EXPECT_EQ(parsed.at("message"), *c.message);
  }
}

// Some literals are split because a hex escape swallows every hex digit after it: "\x01c" would be
// one escape, not a control byte and a "c". Text with a NUL needs its length given, or it would
// end at the NUL. A sequence cut short (E2 86) gives one U+FFFD, while the overlong C0 AF gives
// one for each byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, EventFormat,
    ::testing::Values(FormatCase{"Plain",
                                 "go cue five",
                                 {},
                                 R"({"type":"partial","transcript":"go cue five"})"
                                 "\n"},
                      FormatCase{"Empty",
                                 "",
                                 {},
                                 R"({"type":"partial","transcript":""})"
                                 "\n"},
                      FormatCase{"QuotesAndBackslashes",
                                 R"(say "go" \ now)",
                                 {},
                                 R"({"type":"partial","transcript":"say \"go\" \\ now"})"
                                 "\n"},
                      FormatCase{"LineFeedsStayInsideTheLine",
                                 "one\ntwo\r\n",
                                 {},
                                 R"({"type":"partial","transcript":"one\ntwo\r\n"})"
                                 "\n"},
                      FormatCase{"ControlCharacters",
                                 std::string("a\tb\x01"
                                             "c\x1f",
                                             6),
                                 {},
                                 R"({"type":"partial","transcript":"a\tb\u0001c\u001f"})"
                                 "\n"},
                      FormatCase{"NulByte",
                                 std::string("a\0b", 3),
                                 {},
                                 R"({"type":"partial","transcript":"a\u0000b"})"
                                 "\n"},
                      FormatCase{"Utf8IsWrittenAsUtf8",
                                 "Gr\xc3\xbc\xc3\x9f"
                                 "e \xe2\x86\x92 \xf0\x9f\x92\xa1",
                                 {},
                                 "{\"type\":\"partial\",\"transcript\":\"Gr\xc3\xbc\xc3\x9f"
                                 "e \xe2\x86\x92 \xf0\x9f\x92\xa1\"}\n"},
                      FormatCase{"Message",
                                 {},
                                 "No speech was detected",
                                 R"({"type":"error","message":"No speech was detected"})"
                                 "\n"},
                      // Invalid bytes become U+FFFD (EF BF BD); the rest of the text stays.
                      FormatCase{
                          "InvalidUtf8IsReplaced",
                          "caf\xe9 five",
                          {},
                          "{\"type\":\"partial\",\"transcript\":\"caf\xef\xbf\xbd five\"}\n"},
                      FormatCase{"TruncatedSequenceIsReplaced",
                                 "go \xe2\x86",
                                 {},
                                 "{\"type\":\"partial\",\"transcript\":\"go \xef\xbf\xbd\"}\n"},
                      FormatCase{"OverlongEncodingIsReplaced",
                                 "\xc0\xaf!",
                                 {},
                                 "{\"type\":\"partial\",\"transcript\":"
                                 "\"\xef\xbf\xbd\xef\xbf\xbd!\"}\n"},
                      FormatCase{"InvalidUtf8InMessageIsReplaced",
                                 {},
                                 "bad \xff",
                                 "{\"type\":\"error\",\"message\":\"bad \xef\xbf\xbd\"}\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// An absent transcript leaves its member out, unlike the empty one in the table, which is written
// as "transcript":"".
TEST(EventFormat, TypeAloneHasOnlyTheTypeMember) {
  EXPECT_EQ(formatEvent("ready", {}, {}), std::string(R"({"type":"ready"})"
                                                      "\n"));
  EXPECT_EQ(formatEvent("ended", {}, {}), std::string(R"({"type":"ended"})"
                                                      "\n"));
}

// Owns both ends of a pipe. The members are open to the tests, which close an end early to give
// the reader its end of file or the writer a reader that is gone.
class Pipe {
 public:
  // A constructor cannot use gtest's ASSERT macros, which return from the function, so a failed
  // pipe is recorded without stopping here.
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  // Closes the write end first; otherwise the last read would wait for more data instead of
  // returning 0. Nothing drains the pipe before this call, so what was written must fit in its
  // buffer, and nothing can be written afterwards.
  std::string readAll() {
    ::close(write_);
    write_ = -1;
    std::string out;
    char chunk[65536];
    for (ssize_t n; (n = ::read(read_, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
    return out;
  }
  int read_ = -1, write_ = -1;
};

TEST(EventWriter, WritesTheLineAndNothingElse) {
  Pipe pipe;
  emitTo(pipe.write_, "ready");
  emitTo(pipe.write_, "partial", std::string("go"));
  emitTo(pipe.write_, "partial", std::string("\xff"));  // written, with U+FFFD
  emitTo(pipe.write_, "error", {}, std::string("Speech recognition timed out"));
  EXPECT_EQ(pipe.readAll(),
            "{\"type\":\"ready\"}\n"
            "{\"type\":\"partial\",\"transcript\":\"go\"}\n"
            "{\"type\":\"partial\",\"transcript\":\"\xef\xbf\xbd\"}\n"
            "{\"type\":\"error\",\"message\":\"Speech recognition timed out\"}\n");
}

// The transcript is 1048576 bytes, sixteen times the usual 65536-byte pipe buffer of Linux.
TEST(EventWriter, LongLinesArriveWholeThroughShortWrites) {
  // A transcript far larger than the pipe's buffer forces partial writes while a reader drains.
  Pipe pipe;
  const std::string transcript(1 << 20, 'x');
  std::string received;
  // The reader has to be running before the line is written: a blocking write of this size cannot
  // finish until somebody drains the pipe.
  std::thread reader([&] {
    received = [&] {
      std::string out;
      char chunk[4096];
      for (ssize_t n; (n = ::read(pipe.read_, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
      return out;
    }();
  });
  emitTo(pipe.write_, "final", transcript);
  ::close(pipe.write_);
  // The close gives the reader its end of file, so it comes before the join. The received text is
  // read only after the join, when the thread no longer touches it.
  pipe.write_ = -1;
  reader.join();
  EXPECT_EQ(received, formatEvent("final", transcript, {}));
}

TEST(EventWriter, ClosedReaderIsAQuietFailure) {
  // By default SIGPIPE ends the process. Ignored, it lets the write fail with EPIPE, which the
  // writer can report. The setting holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  ::close(pipe.read_);
  pipe.read_ = -1;
  EXPECT_FALSE(writeAll(pipe.write_, "x\n"));
  emitTo(pipe.write_, "ended");  // must neither crash nor report
}

// How the host treats its end of standard output. Some hosts' process libraries leave the write
// end non-blocking, and a host may read only after the run; a reader may also go away.
enum class Host { readsLate, gone, goneWhileFull };

struct HostPipeCase {
  const char* name;
  bool nonBlocking;
  Host host;
};

class EventWriterToHost : public ::testing::TestWithParam<HostPipeCase> {};

// Many lines, far more than the pipe holds, with a few larger than its whole buffer.
std::vector<std::string> manyLines(std::size_t pipeCapacity) {
  const std::size_t large = std::max<std::size_t>(9000, pipeCapacity + 1000);
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    const std::size_t size = i % 50 == 7 ? large : 40 + static_cast<std::size_t>(i % 13) * 11;
    lines.push_back(formatEvent("partial", std::to_string(i) + std::string(size, 'a'), {}));
  }
  return lines;
}

// Asks without waiting whether the pipe has room. poll also reports an error on a pipe without a
// reader, so this would stay true once the reader is gone; call it while the read end is open.
bool takesMore(int fd) {
  pollfd request{fd, POLLOUT, 0};
  return ::poll(&request, 1, 0) == 1;
}

TEST_P(EventWriterToHost, EveryLineArrivesWholeAndInOrderUnlessTheReaderIsGone) {
  const auto& c = GetParam();
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  const std::size_t capacity = test_support::makePipeSmall(pipe.read_, pipe.write_);
  ASSERT_GT(capacity, 0u);
  if (c.nonBlocking) {
    ASSERT_EQ(::fcntl(pipe.write_, F_SETFL, ::fcntl(pipe.write_, F_GETFL) | O_NONBLOCK), 0);
  }
  if (c.host == Host::gone) {
    ::close(pipe.read_);
    pipe.read_ = -1;
  }

  const std::vector<std::string> lines = manyLines(capacity);
  std::vector<bool> taken;
  const int writeFd = pipe.write_;
  std::thread writer([&] {
    for (const std::string& line : lines) taken.push_back(writeAll(writeFd, line));
    ::close(writeFd);
  });

  std::string received;
  if (c.host != Host::gone) {
    // The host starts reading only once the pipe is full, so that the writer has to wait.
    while (takesMore(writeFd)) std::this_thread::yield();
    if (c.host == Host::goneWhileFull) {
      ::close(pipe.read_);
      pipe.read_ = -1;
    } else {
      char chunk[1000];
      for (ssize_t n; (n = ::read(pipe.read_, chunk, sizeof chunk)) > 0;) {
        received.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  writer.join();  // a writer left waiting on a reader that is gone would hang here
  pipe.write_ = -1;

  ASSERT_EQ(taken.size(), lines.size());
  if (c.host == Host::readsLate) {
    std::string expected;
    for (const std::string& line : lines) expected += line;
    EXPECT_EQ(received, expected);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), false), 0);
  } else {
    EXPECT_FALSE(taken.back());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, EventWriterToHost,
    ::testing::Values(HostPipeCase{"BlockingReadLate", false, Host::readsLate},
                      HostPipeCase{"NonBlockingReadLate", true, Host::readsLate},
                      HostPipeCase{"BlockingReaderGone", false, Host::gone},
                      HostPipeCase{"NonBlockingReaderGone", true, Host::gone},
                      HostPipeCase{"NonBlockingReaderGoneWhileFull", true, Host::goneWhileFull}),
    [](const auto& p) { return std::string(p.param.name); });

// A recogniser whose transcript holds bytes that are not UTF-8: the final still reaches the host,
// with U+FFFD in their place, and "ended" follows it.
TEST(EventWriterInARun, FinalWithInvalidUtf8IsWrittenWithReplacements) {
  // The stop line at 0.6 ends the audio before the quiet after the last loud buffer (0.5) could,
  // and the final follows 0.3 s later. Each of the stray bytes E9 and FF becomes one U+FFFD, in
  // the partial and in the final alike.
  sim::Harness h;
  h.sim.permissions.speech = {platform::kSpeechAuthorized, 0.0};
  h.buffersFrom(0.1, 0.5, 0.1, sim::SimBuffer::loud());
  h.resultAt(0.3, std::string("caf\xe9"));
  h.finalAfterEndAudio(std::string("caf\xe9 five at \xff full"), 0.3);
  h.stopLineAt(0.6);
  h.run();
  EXPECT_EQ(h.events.texts(),
            (std::vector<std::string>{
                R"({"type":"ready"})", "{\"type\":\"partial\",\"transcript\":\"caf\xef\xbf\xbd\"}",
                "{\"type\":\"final\",\"transcript\":\"caf\xef\xbf\xbd five at \xef\xbf\xbd full\"}",
                R"({"type":"ended"})"}));
  EXPECT_EQ(h.sim.mainLoop.exitStatus(), 0);
}

}  // namespace
}  // namespace tavrel::transcriber
