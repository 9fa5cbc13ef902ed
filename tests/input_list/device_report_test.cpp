// The device report around whatever a platform collected: the bytes that reach the output, a
// collection that fails, and the JSON writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "device_report.h"
#include "small_pipe.h"

namespace tavrel::input_list {
namespace {

using nlohmann::json;

// Runs the program's whole report over the collector and returns the bytes written.
std::string report(const DeviceCollector& collect) {
  std::FILE* out = std::tmpfile();
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(writeDeviceReport(collect, out), 0);
  std::string text;
  // The stream stands at its end after the write, and C requires a reposition between writing and
  // reading. `c` stays an int so that a 0xFF byte is not taken for EOF.
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(out);
  return text;
}

json entry(const std::string& uid, const std::string& name, std::uint32_t channels) {
  // A braced list of string-keyed pairs becomes a JSON object. Objects compare by member, so the
  // order given here does not matter.
  return {{"uid", uid}, {"name", name}, {"inputChannels", channels}};
}

TEST(DeviceReport, WritesTheCollectedDevicesInOrderCompactAndNothingAfterTheBracket) {
  const std::string text = report([] {
    return std::vector<InputDevice>{{"alsa_input.usb-desk-mic", "Desk Microphone", 1},
                                    {"alsa_input.usb-interface", "Audio Interface", 16}};
  });
  ASSERT_TRUE(json::accept(text)) << text;
  EXPECT_EQ(json::parse(text),
            json::array({entry("alsa_input.usb-desk-mic", "Desk Microphone", 1),
                         entry("alsa_input.usb-interface", "Audio Interface", 16)}));
  // dump() without an indent adds no whitespace, so equality also rules out a trailing newline,
  // which parse() would accept.
  EXPECT_EQ(text, json::parse(text).dump()) << "not compact";
  EXPECT_EQ(text.back(), ']') << text;
}

TEST(DeviceReport, NoDevicesOrACollectionThatThrowsGivesExactlyTwoBytes) {
  EXPECT_EQ(report([] { return std::vector<InputDevice>{}; }), "[]");
  // The return type is spelled out because a body that only throws would deduce void. report()
  // still expects a status of 0 here.
  EXPECT_EQ(report([]() -> std::vector<InputDevice> { throw std::bad_alloc(); }), "[]");
}

TEST(DeviceReport, NonAsciiTextIsWrittenAsUtf8NotEscaped) {
  const std::string text = report([] {
    return std::vector<InputDevice>{{"usb:Ø-1", "Mikrofon „Bühne“ 🎤", 2}};
  });
  // The literal is split before the B because B is a hex digit and would otherwise be read as part
  // of the \x9E escape.
  EXPECT_NE(text.find("Mikrofon \xE2\x80\x9E"
                      "B\xC3\xBChne\xE2\x80\x9C \xF0\x9F\x8E\xA4"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\\u"), std::string::npos) << text;
  EXPECT_EQ(json::parse(text), json::array({entry("usb:Ø-1", "Mikrofon „Bühne“ 🎤", 2)}));
}

TEST(SerialiseReport, EscapesWhatJsonRequiresAndKeepsExactlyThreeMembers) {
  // The length 10 covers nine characters and the literal's terminating zero, so the name holds a
  // tab, a 0x01 and an embedded NUL.
  const std::string text =
      serialiseReport({{"a\"b\\c", std::string("tab\there\x01", 10), 2}, {"/dev/x", "", 1}});
  ASSERT_TRUE(json::accept(text)) << text;
  const json parsed = json::parse(text);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0], entry("a\"b\\c", std::string("tab\there\x01", 10), 2));
  EXPECT_EQ(parsed[1], entry("/dev/x", "", 1));
  for (const json& object : parsed) EXPECT_EQ(object.size(), 3u);
}

TEST(SerialiseReport, InvalidUtf8BecomesReplacementCharacterNotAnEmptyReport) {
  // 0xC3 opens a two-byte sequence, but 0x28 is '(' and cannot continue it. Only the 0xC3 is
  // replaced, and the parenthesis survives.
  const std::string text = serialiseReport({{"ok", "bad \xC3\x28 byte", 1}});
  ASSERT_TRUE(json::accept(text)) << text;
  EXPECT_EQ(json::parse(text)[0]["name"], "bad \xEF\xBF\xBD( byte");
  EXPECT_EQ(json::parse(text)[0]["uid"], "ok");
}

TEST(SerialiseReport, MembersInTheMapsOwnOrderAndChannelsAsPlainDecimals) {
  // The largest 32-bit unsigned value would come out as -1 if it passed through a signed 32-bit
  // type.
  EXPECT_EQ(serialiseReport({{"u", "n", 4294967295u}}),
            "[{\"inputChannels\":4294967295,\"name\":\"n\",\"uid\":\"u\"}]");
}

TEST(SerialiseReport, EmptyReportIsTwoBytes) {
  EXPECT_EQ(serialiseReport({}), "[]");
}

// A host that leaves its end of the pipe non-blocking and reads only after the program is done
// with the report: the report waits for room instead of being cut short.
TEST(DeviceReport, ReachesAHostThatReadsLateThroughAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Leaves a few bytes of room, far fewer than the report needs.
  const std::string filler(test_support::fillPipeLeavingRoom(fds[0], fds[1], 10), 'x');
  ASSERT_FALSE(filler.empty());
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);

  std::vector<InputDevice> devices;
  for (std::uint32_t i = 0; i < 200; ++i) devices.push_back({"uid" + std::to_string(i), "name", i});
  std::thread program([&] {
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(writeDeviceReport([&] { return devices; }, out), 0);
    std::fclose(out);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the host is late
  std::string received;
  char chunk[1024];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
    received.append(chunk, static_cast<std::size_t>(n));
  program.join();
  ::close(fds[0]);
  ASSERT_EQ(received.substr(0, filler.size()), filler);
  EXPECT_EQ(received.substr(filler.size()), serialiseReport(devices));
}

}  // namespace
}  // namespace tavrel::input_list
