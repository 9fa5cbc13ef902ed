// The device report over a scripted hardware layer: what reaches standard output for each way
// the layer can answer, the requests it sees per device, and the JSON writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "device_report.h"
#include "fake_hardware.h"

namespace tavrel::input_list {
namespace {

using nlohmann::json;
using testing::Bytes;
using testing::Call;
using testing::CountingAllocator;
using testing::FakeDevice;
using testing::FakeHardware;
using testing::layout;
using testing::Request;

constexpr AudioObjectID kMic = 0x31;
constexpr AudioObjectID kInterface = 0x32;
constexpr AudioObjectID kSpeakers = 0x33;

// Runs the program's whole report on the fake layer and returns the bytes written.
std::string report(FakeHardware& hardware, CountingAllocator& allocator) {
  std::FILE* out = std::tmpfile();
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(writeDeviceReport(hardware, out, allocator), 0);
  std::string text;
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(out);
  return text;
}

json entry(const std::string& uid, const std::string& name, UInt32 channels) {
  return {{"uid", uid}, {"name", name}, {"inputChannels", channels}};
}

// A microphone that the report keeps unless a case breaks it, and the same as a report entry.
FakeDevice mic() {
  return {kMic, layout({1}), "mic-uid", "Desk Mic"};
}
json micEntry() {
  return entry("mic-uid", "Desk Mic", 1);
}

struct ReportCase {
  const char* name;
  std::function<void(FakeHardware&, CountingAllocator&)> setup;
  json expected;
};

class ReportCases : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportCases, WritesTheExpectedReport) {
  FakeHardware hardware;
  CountingAllocator allocator;
  GetParam().setup(hardware, allocator);

  const std::string text = report(hardware, allocator);

  const json& expected = GetParam().expected;
  if (expected.empty()) {
    EXPECT_EQ(text, "[]");  // exactly these two bytes
  } else {
    ASSERT_TRUE(json::accept(text)) << text;
    EXPECT_EQ(json::parse(text), expected) << text;
    EXPECT_EQ(text, json::parse(text).dump()) << "not compact";
  }
  EXPECT_EQ(allocator.liveBuffers(), 0u) << "a buffer was not freed";
}

const ReportCase kReportCases[] = {
    {"DeviceListSizeRequestFails",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {mic()};
       h.fail(Call::Size, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
     },
     json::array()},
    {"DeviceListAllocationFails",
     [](FakeHardware& h, CountingAllocator& a) {
       h.devices = {mic()};
       a.failAt = 0;
     },
     json::array()},
    {"DeviceListReadFails",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {mic()};
       h.fail(Call::Data, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
     },
     json::array()},
    {"DeviceListOfZeroBytes", [](FakeHardware& h, CountingAllocator&) { h.deviceList = Bytes{}; },
     json::array()},
    {"OnlyOutputDevices",
     [](FakeHardware& h, CountingAllocator&) {
       Bytes headerOnly = layout({});  // 8 bytes: a buffer count of 0 and the gap
       h.devices = {{kSpeakers, headerOnly, "spk", "Speakers"}, {kInterface, {}, "hdmi", "HDMI"}};
     },
     json::array()},
    {"LayoutSizeRequestFails",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {{kInterface, layout({2}), "if", "Interface"}, mic()};
       h.fail(Call::Size, kInterface, kAudioDevicePropertyStreamConfiguration);
     },
     json::array({micEntry()})},
    {"LayoutUnder24BytesIsNoInput",
     [](FakeHardware& h, CountingAllocator&) {
       Bytes short23 = layout({2});
       short23.resize(23);
       h.devices = {{kInterface, short23, "if", "Interface"}, mic()};
     },
     json::array({micEntry()})},
    {"LayoutOfExactly24BytesIsRead",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {{kInterface, layout({2}), "if", "Interface"}};
     },
     json::array({entry("if", "Interface", 2)})},
    {"LayoutAllocationFails",
     [](FakeHardware& h, CountingAllocator& a) {
       h.devices = {{kInterface, layout({2}), "if", "Interface"}, mic()};
       a.failAt = 1;  // the first device's layout; the list was allocation 0
     },
     json::array({micEntry()})},
    {"LayoutReadFails",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {{kInterface, layout({2}), "if", "Interface"}, mic()};
       h.fail(Call::Data, kInterface, kAudioDevicePropertyStreamConfiguration);
     },
     json::array({micEntry()})},
    {"ZeroBuffers",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {{kInterface, layout({5}, 0), "if", "Interface"}};
     },
     json::array()},
    {"ZeroChannelsInEveryBuffer",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {{kInterface, layout({0, 0}), "if", "Interface"}};
     },
     json::array()},
    {"OneAndTwoChannelsGiveThree",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {{kInterface, layout({1, 2}), "if", "Interface"}};
     },
     json::array({entry("if", "Interface", 3)})},
    {"SumWrapsModulo2To32",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {{kInterface, layout({0xFFFFFFFFu, 2}), "if", "Interface"},
                    {kSpeakers, layout({0x80000000u, 0x80000000u}), "zero", "Wraps to 0"}};
     },
     json::array({entry("if", "Interface", 1)})},
    {"UnreadableUidAndName",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {{kInterface, layout({2}), "if", "Interface"}, mic()};
       h.fail(Call::Data, kInterface, kAudioDevicePropertyDeviceUID);
       h.fail(Call::Data, kMic, kAudioObjectPropertyName);
     },
     json::array({entry("", "Interface", 2), entry("mic-uid", "", 1)})},
    {"ReadsThatYieldNoString",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {{kInterface, layout({2}), std::nullopt, std::nullopt}};
     },
     json::array({entry("", "", 2)})},
    {"NonAsciiNameAndUid",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {{kInterface, layout({2}), "usb:Ø-1", "Mikrofon „Bühne“ 🎤"}};
     },
     json::array({entry("usb:Ø-1", "Mikrofon „Bühne“ 🎤", 2)})},
    {"MemoryRunsOutWhileCopyingAString",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {mic()};
       h.copyThrows = true;  // the fake also checks that the reference was released
     },
     json::array()},
    {"OddFilledByteCountRoundsDown",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {mic(), {kInterface, layout({2}), "if", "Interface"}};
       Bytes ids;
       testing::putWord(ids, 0, kMic);
       testing::putWord(ids, 4, kInterface);
       ids.push_back(0x33);  // one stray byte of a third ID
       h.deviceList = ids;
     },
     json::array({micEntry(), entry("if", "Interface", 2)})},
    {"DeviceCountFollowsFilledNotAskedSize",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {mic(), {kInterface, layout({2}), "if", "Interface"}};
       h.reportFilled(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 4);
     },
     json::array({micEntry()})},
    {"LayoutAnnouncingMoreBuffersThanItHolds",
     [](FakeHardware& h, CountingAllocator&) {
       // 24 bytes hold one entry; the count claims a thousand.
       h.devices = {{kInterface, layout({2}, 1000), "if", "Interface"}};
     },
     json::array({entry("if", "Interface", 2)})},
    {"LayoutEntriesBeyondTheFilledBytesAreNotCounted",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {{kInterface, layout({2, 7}), "if", "Interface"}};
       h.reportFilled(kInterface, kAudioDevicePropertyStreamConfiguration, 24);
     },
     json::array({entry("if", "Interface", 2)})},
    {"LayerClaimingMoreFilledBytesThanOffered",
     [](FakeHardware& h, CountingAllocator&) {
       h.devices = {{kInterface, layout({2}, 50), "if", "Interface"}, mic()};
       h.reportFilled(kInterface, kAudioDevicePropertyStreamConfiguration, 4096);
       h.reportFilled(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 4096);
     },
     json::array({entry("if", "Interface", 2), micEntry()})},
};

INSTANTIATE_TEST_SUITE_P(FailureTable, ReportCases, ::testing::ValuesIn(kReportCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(DeviceReport, NonAsciiTextIsWrittenAsUtf8NotEscaped) {
  FakeHardware hardware;
  CountingAllocator allocator;
  hardware.devices = {{kMic, layout({1}), "id", "Mikrofon Bühne"}};
  const std::string text = report(hardware, allocator);
  EXPECT_NE(text.find("Mikrofon B\xC3\xBChne"), std::string::npos) << text;
  EXPECT_EQ(text.find("\\u"), std::string::npos) << text;
}

TEST(DeviceReport, NothingFollowsTheClosingBracket) {
  FakeHardware hardware;
  CountingAllocator allocator;
  hardware.devices = {mic()};
  const std::string text = report(hardware, allocator);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), ']') << text;
}

// Per device: layout size, layout read only for 24 bytes or more, and the identifier and name
// only for a device with channels; every request on element 0 with the platform's scopes.
TEST(DeviceReport, RequestsEachDeviceInOrder) {
  FakeHardware hardware;
  CountingAllocator allocator;
  Bytes short16 = layout({4});
  short16.resize(16);
  hardware.devices = {
      {kInterface, layout({1, 2}), "if", "Interface"},
      {kSpeakers, layout({0}), "spk", "Speakers"},
      {kMic, short16, "mic", "Mic"},
  };
  report(hardware, allocator);

  const PropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
  const PropertyAddress inputLayout{kAudioDevicePropertyStreamConfiguration,
                                    kAudioObjectPropertyScopeInput, 0};
  const PropertyAddress uid{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0};
  const PropertyAddress name{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
  const UInt32 reference = sizeof(StringRef);
  const std::vector<Request> expected = {
      {Call::Size, kAudioObjectSystemObject, devices, 0},
      {Call::Data, kAudioObjectSystemObject, devices, 12},
      {Call::Size, kInterface, inputLayout, 0},
      {Call::Data, kInterface, inputLayout, 40},
      {Call::Data, kInterface, uid, reference},
      {Call::Data, kInterface, name, reference},
      {Call::Size, kSpeakers, inputLayout, 0},
      {Call::Data, kSpeakers, inputLayout, 24},
      {Call::Size, kMic, inputLayout, 0},
  };
  EXPECT_EQ(hardware.requests, expected);
  EXPECT_EQ(reference, 8u);
}

TEST(DeviceReport, StringReadFailureReleasesNothingAndSuccessReleasesOnce) {
  // The fake fails the test on a release of anything it did not hand out, and on any reference
  // still held when it goes away.
  FakeHardware hardware;
  hardware.devices = {{kMic, layout({1}), "uid-1", std::nullopt}};
  hardware.fail(Call::Data, kMic, kAudioDevicePropertyDeviceUID);
  EXPECT_EQ(readStringProperty(hardware, kMic, kAudioDevicePropertyDeviceUID), "");
  EXPECT_EQ(readStringProperty(hardware, kMic, kAudioObjectPropertyName), "");
  hardware.devices[0].name = "Mic";
  EXPECT_EQ(readStringProperty(hardware, kMic, kAudioObjectPropertyName), "Mic");
  EXPECT_EQ(hardware.liveStrings(), 0u);
}

TEST(FourCharCodes, HaveThePlatformValues) {
  const std::pair<UInt32, UInt32> codes[] = {
      {kAudioHardwarePropertyDevices, 0x64657623u},
      {kAudioDevicePropertyStreamConfiguration, 0x736C6179u},
      {kAudioDevicePropertyDeviceUID, 0x75696420u},
      {kAudioObjectPropertyName, 0x6C6E616Du},
      {kAudioObjectPropertyScopeGlobal, 0x676C6F62u},
      {kAudioObjectPropertyScopeInput, 0x696E7074u},
  };
  for (const auto& [code, value] : codes) EXPECT_EQ(code, value) << std::hex << value;
  EXPECT_EQ(kAudioObjectSystemObject, 1u);
  EXPECT_EQ(kAudioObjectPropertyElementMain, 0u);
}

TEST(SerialiseReport, EscapesWhatJsonRequiresAndKeepsExactlyThreeMembers) {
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
  const std::string text = serialiseReport({{"ok", "bad \xC3\x28 byte", 1}});
  ASSERT_TRUE(json::accept(text)) << text;
  EXPECT_EQ(json::parse(text)[0]["name"], "bad \xEF\xBF\xBD( byte");
  EXPECT_EQ(json::parse(text)[0]["uid"], "ok");
}

TEST(SerialiseReport, EmptyReportIsTwoBytes) {
  EXPECT_EQ(serialiseReport({}), "[]");
}

}  // namespace
}  // namespace tavrel::input_list
