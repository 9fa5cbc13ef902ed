// The CoreAudio device listing on a stand-in for the platform's calls, under the real report:
// what reaches standard output for each way CoreAudio can answer, the requests it sees per device
// (none with a qualifier, all on element 0), every string handed over released exactly once, and
// names of any script coming through whole.
#include "core_audio_property_layer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "device_report.h"
#include "fake_core_audio.h"

namespace tavrel::input_list::core_audio {
namespace {

using fake_core_audio::Bytes;
using fake_core_audio::Call;
using fake_core_audio::code;
using fake_core_audio::Device;
using fake_core_audio::layout;
using fake_core_audio::Machine;
using fake_core_audio::Request;
using nlohmann::json;

constexpr AudioObjectID kSystem = 1;
constexpr AudioObjectID kMic = 0x31;
constexpr AudioObjectID kInterface = 0x32;
constexpr AudioObjectID kSpeakers = 0x33;
constexpr UInt32 kDevices = code("dev#");
constexpr UInt32 kLayout = code("slay");
// The trailing space belongs to the code: code() accepts exactly four characters plus the
// terminator, so a three-letter string would not compile.
constexpr UInt32 kUid = code("uid ");
constexpr UInt32 kName = code("lnam");

// Allocates exactly the bytes asked for (so that AddressSanitizer sees every overrun), can fail
// one chosen allocation, and checks that every buffer is freed once.
class CountingAllocator final : public BufferAllocator {
 public:
  std::optional<int> failAt;  // the index of the allocation that fails, counting from 0
  int allocations = 0;

  void* allocateZeroed(std::size_t bytes) override {
    // A refused allocation uses up an index too, so failAt = 1 always hits the second request.
    const int index = allocations++;
    if (failAt && index == *failAt) return nullptr;
    // A request for zero bytes still gets one real byte, so null means only a failed allocation.
    void* buffer = std::calloc(bytes == 0 ? 1 : bytes, 1);
    live_.insert(buffer);
    return buffer;
  }

  void free(void* buffer) override {
    // The null of a refused allocation is not in live_, so passing it here fails the test just as
    // a second free does.
    if (live_.erase(buffer) == 0) ADD_FAILURE() << "free of a buffer that is not live";
    std::free(buffer);
  }

  std::size_t liveBuffers() const { return live_.size(); }

 private:
  std::set<void*> live_;
};

// Runs the program's whole report on the installed machine and returns the bytes written.
std::string report(CountingAllocator& allocator) {
  std::FILE* out = std::tmpfile();
  EXPECT_NE(out, nullptr);
  // The result must be 0 for the failure cases too: a CoreAudio or allocation failure has to end
  // as a list, at worst an empty one, not as an error.
  EXPECT_EQ(writeDeviceReport([&] { return collectInputDevices(allocator); }, out), 0);
  std::string text;
  // A stream that was written needs a repositioning call before it is read; this one also goes
  // back to the first byte.
  std::rewind(out);
  // c is an int so that EOF stays distinct from a 0xFF byte.
  for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(out);
  return text;
}

json entry(const std::string& uid, const std::string& name, UInt32 channels) {
  return {{"uid", uid}, {"name", name}, {"inputChannels", channels}};
}

// A microphone that the report keeps unless a case breaks it, and the same as a report entry.
Device mic() {
  // One entry makes this layout 8 + 16 = 24 bytes, the smallest size that is read.
  return {kMic, layout({1}), u"mic-uid", u"Desk Mic"};
}
json micEntry() {
  return entry("mic-uid", "Desk Mic", 1);
}
Device interface(Bytes inputLayout) {
  return {kInterface, std::move(inputLayout), u"if", u"Interface"};
}

// "Mikrofon Ärger — 日本語 🎤" in UTF-16, the emoji as a surrogate pair.
const std::u16string kMixedName = u"Mikrofon \u00C4rger \u2014 \u65E5\u672C\u8A9E \U0001F3A4";
// Must stay above kReportCases: the table builds its expected JSON during static initialisation,
// which runs in order of definition, and would otherwise use a string not yet constructed.
const std::string kMixedNameUtf8 =
    "Mikrofon \xC3\x84rger \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x8E\xA4";

// Every unit of this name takes the three bytes that the encoding's maximum allows per unit.
const std::u16string kWideName(200, u'\u65E5');
// 200 units of three bytes are 600 bytes, so the copy needs 601 with the terminator; the fake
// refuses a buffer of 600.
std::string wideNameUtf8() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "\xE6\x97\xA5";
  return text;
}

struct ReportCase {
  const char* name;
  std::function<void(Machine&, CountingAllocator&)> setup;
  json expected;
};
// GoogleTest finds this function by argument-dependent lookup and prints the case's name instead
// of the struct's raw bytes.
void PrintTo(const ReportCase& c, std::ostream* os) {
  *os << c.name;
}

class CoreAudioReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(CoreAudioReport, WritesTheExpectedReport) {
  Machine machine;
  CountingAllocator allocator;
  // Setup has to run before install, which takes the machine by value: later changes to this local
  // one would not reach the fake.
  GetParam().setup(machine, allocator);
  fake_core_audio::install(machine);

  const std::string text = report(allocator);

  const json& expected = GetParam().expected;
  if (expected.empty()) {
    EXPECT_EQ(text, "[]");  // exactly these two bytes
  } else {
    // Stops at malformed text, because json::parse would throw on it.
    ASSERT_TRUE(json::accept(text)) << text;
    EXPECT_EQ(json::parse(text), expected) << text;
    // Parsing and dumping again gives sorted keys, no spaces and unescaped UTF-8, so this pins the
    // exact bytes, where the check above compares content only.
    EXPECT_EQ(text, json::parse(text).dump()) << "not compact";
  }
  EXPECT_EQ(allocator.liveBuffers(), 0u) << "a buffer was not freed";
  const fake_core_audio::Record& record = fake_core_audio::record();
  EXPECT_EQ(record.qualifierMisuses, 0);
  EXPECT_EQ(record.unknownReleases, 0);
  EXPECT_EQ(record.stringsReleased, record.stringsHandedOver);
  EXPECT_EQ(fake_core_audio::liveStrings(), 0);
  for (const Request& request : record.requests) {
    EXPECT_EQ(request.address.mElement, kAudioObjectPropertyElementMain)
        << ::testing::PrintToString(request);
  }
}

const ReportCase kReportCases[] = {
    {"DeviceListSizeRequestFails",
     [](Machine& m, CountingAllocator&) {
       // A device that would otherwise be listed is present, so the empty list can come only from
       // the failed request.
       m.devices = {mic()};
       m.fail(Call::Size, kSystem, kDevices);
     },
     json::array()},
    {"DeviceListAllocationFails",
     [](Machine& m, CountingAllocator& a) {
       m.devices = {mic()};
       a.failAt = 0;
     },
     json::array()},
    {"DeviceListReadFails",
     [](Machine& m, CountingAllocator&) {
       m.devices = {mic()};
       m.fail(Call::Data, kSystem, kDevices);
     },
     json::array()},
    {"DeviceListOfZeroBytes", [](Machine& m, CountingAllocator&) { m.deviceList = Bytes{}; },
     json::array()},
    {"NoDevicesAtAll", [](Machine&, CountingAllocator&) {}, json::array()},
    {"OnlyOutputDevices",
     [](Machine& m, CountingAllocator&) {
       const Bytes headerOnly = layout({});  // 8 bytes: a buffer count of 0 and the gap
       // Neither device reaches 24 layout bytes, the first having 8 and this one none, so both
       // count as having no input.
       m.devices = {{kSpeakers, headerOnly, u"spk", u"Speakers"},
                    {kInterface, {}, u"hdmi", u"HDMI"}};
     },
     json::array()},
    {"LayoutSizeRequestFails",
     [](Machine& m, CountingAllocator&) {
       // The broken device comes first and a good one second: a lost layout drops that device
       // alone, and the listing goes on.
       m.devices = {interface(layout({2})), mic()};
       m.fail(Call::Size, kInterface, kLayout);
     },
     json::array({micEntry()})},
    {"LayoutUnder24BytesIsNoInput",
     [](Machine& m, CountingAllocator&) {
       Bytes short23 = layout({2});
       short23.resize(23);
       m.devices = {interface(short23), mic()};
     },
     json::array({micEntry()})},
    {"LayoutOfExactly24BytesIsRead",
     [](Machine& m, CountingAllocator&) { m.devices = {interface(layout({2}))}; },
     json::array({entry("if", "Interface", 2)})},
    {"LayoutAllocationFails",
     [](Machine& m, CountingAllocator& a) {
       m.devices = {interface(layout({2})), mic()};
       a.failAt = 1;  // the first device's layout; the list was allocation 0
     },
     json::array({micEntry()})},
    {"LayoutReadFails",
     [](Machine& m, CountingAllocator&) {
       m.devices = {interface(layout({2})), mic()};
       m.fail(Call::Data, kInterface, kLayout);
     },
     json::array({micEntry()})},
    {"ZeroBuffers", [](Machine& m, CountingAllocator&) { m.devices = {interface(layout({5}, 0))}; },
     json::array()},
    {"ZeroChannelsInEveryBuffer",
     [](Machine& m, CountingAllocator&) {
       // Both entries are there, 40 bytes in all, but their channels add up to 0, which leaves the
       // device out.
       m.devices = {interface(layout({0, 0}))};
     },
     json::array()},
    {"OneAndTwoChannelsGiveThree",
     [](Machine& m, CountingAllocator&) {
       m.devices = {interface(layout({1, 2}))};
     },
     json::array({entry("if", "Interface", 3)})},
    {"SumWrapsModulo2To32",
     [](Machine& m, CountingAllocator&) {
       // 0xFFFFFFFF + 2 is 0x100000001, of which 32 bits keep 1. Twice 0x80000000 is 2^32, which
       // leaves 0, so the second device drops out like one without input.
       m.devices = {interface(layout({0xFFFFFFFFu, 2})),
                    {kSpeakers, layout({0x80000000u, 0x80000000u}), u"zero", u"Wraps to 0"}};
     },
     json::array({entry("if", "Interface", 1)})},
    {"UnreadableUidAndName",
     [](Machine& m, CountingAllocator&) {
       // An unreadable string costs a device only that field, which becomes empty; the entry
       // itself stays.
       m.devices = {interface(layout({2})), mic()};
       m.fail(Call::Data, kInterface, kUid);
       m.fail(Call::Data, kMic, kName);
     },
     json::array({entry("", "Interface", 2), entry("mic-uid", "", 1)})},
    {"ReadsThatYieldNoString",
     [](Machine& m, CountingAllocator&) {
       // With nullopt the read succeeds but yields a null reference, whereas the empty strings of
       // the next case are real references that must be released.
       m.devices = {{kInterface, layout({2}), std::nullopt, std::nullopt}};
     },
     json::array({entry("", "", 2)})},
    {"EmptyStrings",
     [](Machine& m, CountingAllocator&) {
       m.devices = {{kMic, layout({1}), u"", u""}};
     },
     json::array({entry("", "", 1)})},
    {"NamesOfAnyScriptComeThroughWhole",
     [](Machine& m, CountingAllocator&) {
       m.devices = {{kSpeakers, layout({}), u"speakers", u"Speakers"},
                    {kInterface, layout({1, 2}), u"usb:\u00D8-1", kMixedName},
                    {kMic, layout({2}), u"line-in", u"Line In"}};
     },
     json::array({entry("usb:\xC3\x98-1", kMixedNameUtf8, 3), entry("line-in", "Line In", 2)})},
    {"NameAtTheEncodingMaximumFitsWithItsTerminator",
     [](Machine& m, CountingAllocator&) {
       m.devices = {{kMic, layout({1}), u"wide", kWideName}};
     },
     json::array({entry("wide", wideNameUtf8(), 1)})},
    {"MemoryRunsOutWhileCopyingAString",
     [](Machine& m, CountingAllocator&) {
       m.devices = {mic()};
       // The whole report comes out empty here, unlike after a failed string read, which blanks
       // one field.
       m.stringsTooLargeToCopy = true;  // the reference must still be released
     },
     json::array()},
    {"OddFilledByteCountRoundsDown",
     [](Machine& m, CountingAllocator&) {
       m.devices = {mic(), interface(layout({2}))};
       Bytes ids;
       fake_core_audio::putWord(ids, 0, kMic);
       fake_core_audio::putWord(ids, 4, kInterface);
       ids.push_back(0x33);  // one stray byte of a third ID
       // The list is 9 bytes long; 9 / 4 gives two whole IDs, and the stray byte is dropped.
       m.deviceList = ids;
     },
     json::array({micEntry(), entry("if", "Interface", 2)})},
    {"DeviceCountFollowsFilledNotAskedSize",
     [](Machine& m, CountingAllocator&) {
       m.devices = {mic(), interface(layout({2}))};
       // Both IDs, 8 bytes, are copied, but 4 filled bytes make one ID, so the second device must
       // not appear.
       m.reportFilled(kSystem, kDevices, 4);
     },
     json::array({micEntry()})},
    {"LayoutAnnouncingMoreBuffersThanItHolds",
     [](Machine& m, CountingAllocator&) {
       // 24 bytes hold one entry; the count claims a thousand.
       m.devices = {interface(layout({2}, 1000))};
     },
     json::array({entry("if", "Interface", 2)})},
    {"LayoutEntriesBeyondTheFilledBytesAreNotCounted",
     [](Machine& m, CountingAllocator&) {
       m.devices = {interface(layout({2, 7}))};
       // Of the 40 bytes copied only 24 count, the header and the first entry; with the second
       // entry the sum would be 9.
       m.reportFilled(kInterface, kLayout, 24);
     },
     json::array({entry("if", "Interface", 2)})},
    {"LayerClaimingMoreFilledBytesThanOffered",
     [](Machine& m, CountingAllocator&) {
       m.devices = {interface(layout({2}, 50)), mic()};
       m.reportFilled(kInterface, kLayout, 4096);
       // Both claims must be cut to what was offered, 24 bytes for the layout and 8 for the list,
       // or the reading would run past the buffers. The announced count of 50 gives no protection
       // either.
       m.reportFilled(kSystem, kDevices, 4096);
     },
     json::array({entry("if", "Interface", 2), micEntry()})},
};

// The case names become part of the test names, so each must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(FailureTable, CoreAudioReport, ::testing::ValuesIn(kReportCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Per device: layout size, layout read only for 24 bytes or more, and the identifier and name
// only for a device with channels; every request on element 0 with the platform's scopes.
TEST(CoreAudioPropertyLayer, RequestsEachDeviceInOrder) {
  Bytes short16 = layout({4});
  // Cuts the 24 bytes to the header and half an entry, so the size alone rules the device out.
  short16.resize(16);
  Machine machine;
  machine.devices = {
      interface(layout({1, 2})),
      {kSpeakers, layout({0}), u"spk", u"Speakers"},
      {kMic, short16, u"mic", u"Mic"},
  };
  fake_core_audio::install(machine);
  CountingAllocator allocator;
  report(allocator);

  const AudioObjectPropertyAddress devices{kDevices, code("glob"), 0};
  const AudioObjectPropertyAddress inputLayout{kLayout, code("inpt"), 0};
  const AudioObjectPropertyAddress uid{kUid, code("glob"), 0};
  const AudioObjectPropertyAddress name{kName, code("glob"), 0};
  const UInt32 reference = sizeof(CFStringRef);
  // The offered sizes follow from the machine: three 4-byte IDs are 12, two entries 8 + 2 * 16 =
  // 40, one entry 24. The speakers' layout is read but sums to 0, so their strings are not asked
  // for; the microphone's 16 bytes end its turn after the size request.
  const std::vector<Request> expected = {
      {Call::Size, kSystem, devices, 0},        {Call::Data, kSystem, devices, 12},
      {Call::Size, kInterface, inputLayout, 0}, {Call::Data, kInterface, inputLayout, 40},
      {Call::Data, kInterface, uid, reference}, {Call::Data, kInterface, name, reference},
      {Call::Size, kSpeakers, inputLayout, 0},  {Call::Data, kSpeakers, inputLayout, 24},
      {Call::Size, kMic, inputLayout, 0},
  };
  EXPECT_EQ(fake_core_audio::record().requests, expected);
  EXPECT_EQ(reference, 8u);
}

TEST(CoreAudioPropertyLayer, StringReadFailureReleasesNothingAndSuccessReleasesOnce) {
  Machine machine;
  machine.devices = {{kMic, layout({1}), u"uid-1", std::nullopt}};
  // Covers two ways of getting no string: the identifier's read fails with a status, while the
  // name's succeeds with a null reference. Both must give an empty result and release nothing.
  machine.fail(Call::Data, kMic, kUid);
  fake_core_audio::install(machine);
  EXPECT_EQ(readStringProperty(kMic, kUid), "");
  EXPECT_EQ(readStringProperty(kMic, kName), "");  // no string handed over
  EXPECT_EQ(fake_core_audio::record().stringsHandedOver, 0);

  machine.devices[0].name = u"Mic";
  // The first install took a copy, so the new name needs another one. That also clears the record,
  // so the counts below start from 0.
  fake_core_audio::install(machine);
  EXPECT_EQ(readStringProperty(kMic, kName), "Mic");
  EXPECT_EQ(fake_core_audio::record().stringsHandedOver, 1);
  EXPECT_EQ(fake_core_audio::record().stringsReleased, 1);
  EXPECT_EQ(fake_core_audio::record().unknownReleases, 0);
  EXPECT_EQ(fake_core_audio::liveStrings(), 0);
}

// The declaration headers that the checks here compile against carry the platform's values.
TEST(CoreAudioPropertyLayer, DeclaredCodesHaveThePlatformValues) {
  // Written as plain numbers, so the check does not lean on code(). The first character sits in
  // the highest byte: 0x64657623 is 'd' 64, 'e' 65, 'v' 76, '#' 23.
  const std::pair<UInt32, UInt32> codes[] = {
      {kAudioHardwarePropertyDevices, 0x64657623u},
      {kAudioDevicePropertyStreamConfiguration, 0x736C6179u},
      {kAudioDevicePropertyDeviceUID, 0x75696420u},
      {kAudioObjectPropertyName, 0x6C6E616Du},
      {kAudioObjectPropertyScopeGlobal, 0x676C6F62u},
      {kAudioObjectPropertyScopeInput, 0x696E7074u},
  };
  for (const auto& [declared, value] : codes) EXPECT_EQ(declared, value) << std::hex << value;
  EXPECT_EQ(static_cast<UInt32>(kAudioObjectSystemObject), 1u);
  EXPECT_EQ(static_cast<UInt32>(kAudioObjectPropertyElementMain), 0u);
}

}  // namespace
}  // namespace tavrel::input_list::core_audio
