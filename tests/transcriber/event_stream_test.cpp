// The event line format and the writer that puts whole lines on a file descriptor.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "event_stream.h"

namespace tavrel::transcriber {
namespace {

struct FormatCase {
  const char* name;
  std::optional<std::string> transcript;
  std::optional<std::string> message;
  std::optional<std::string> expected;  // nullopt: nothing is written
};

class EventFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EventFormat, IsOneCompactJsonLine) {
  const auto& c = GetParam();
  const auto line = formatEvent(c.message ? "error" : "partial", c.transcript, c.message);
  ASSERT_EQ(line, c.expected);
  if (!line) return;
  // Exactly one line, and it reads back to the same members.
  EXPECT_EQ(line->find('\n'), line->size() - 1);
  const auto parsed = nlohmann::json::parse(*line);
  if (c.transcript) {
    EXPECT_EQ(parsed.at("transcript"), *c.transcript);
  }
  if (c.message) {
    EXPECT_EQ(parsed.at("message"), *c.message);
  }
}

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
                      FormatCase{"InvalidUtf8WritesNothing", "caf\xe9", {}, std::nullopt},
                      FormatCase{"TruncatedSequenceWritesNothing", "\xe2\x86", {}, std::nullopt},
                      FormatCase{"OverlongEncodingWritesNothing", "\xc0\xaf", {}, std::nullopt},
                      FormatCase{
                          "InvalidUtf8InMessageWritesNothing", {}, "bad \xff", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(EventFormat, TypeAloneHasOnlyTheTypeMember) {
  EXPECT_EQ(formatEvent("ready", {}, {}), std::string(R"({"type":"ready"})"
                                                      "\n"));
  EXPECT_EQ(formatEvent("ended", {}, {}), std::string(R"({"type":"ended"})"
                                                      "\n"));
}

class Pipe {
 public:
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
  emitTo(pipe.write_, "partial", std::string("\xff"));  // dropped
  emitTo(pipe.write_, "error", {}, std::string("Speech recognition timed out"));
  EXPECT_EQ(pipe.readAll(),
            "{\"type\":\"ready\"}\n"
            "{\"type\":\"partial\",\"transcript\":\"go\"}\n"
            "{\"type\":\"error\",\"message\":\"Speech recognition timed out\"}\n");
}

TEST(EventWriter, LongLinesArriveWholeThroughShortWrites) {
  // A transcript far larger than the pipe's buffer forces partial writes while a reader drains.
  Pipe pipe;
  const std::string transcript(1 << 20, 'x');
  std::string received;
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
  pipe.write_ = -1;
  reader.join();
  EXPECT_EQ(received, *formatEvent("final", transcript, {}));
}

TEST(EventWriter, ClosedReaderIsAQuietFailure) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  ::close(pipe.read_);
  pipe.read_ = -1;
  EXPECT_FALSE(writeAll(pipe.write_, "x\n"));
  emitTo(pipe.write_, "ended");  // must neither crash nor report
}

}  // namespace
}  // namespace tavrel::transcriber
