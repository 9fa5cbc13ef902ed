// The CoreAudio adapter under the real device report, on a stand-in for the platform's calls:
// requests reach the platform unchanged and without a qualifier, every string handed over is
// released exactly once, and names of any script come through whole.
#include "core_audio_property_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device_report.h"
#include "fake_core_audio.h"

namespace {

using fake_core_audio::Device;
using tavrel::input_list::InputDevice;

struct Case {
  const char* name;
  std::vector<Device> devices;
  std::vector<InputDevice> expected;
};

// "Mikrofon Ärger — 日本語 🎤" in UTF-16, the emoji as a surrogate pair.
const std::u16string kMixedName = u"Mikrofon \u00C4rger \u2014 \u65E5\u672C\u8A9E \U0001F3A4";
const std::string kMixedNameUtf8 =
    "Mikrofon \xC3\x84rger \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x8E\xA4";

// Every unit of this name takes the three bytes that the encoding's maximum allows per unit.
const std::u16string kWideName(200, u'\u65E5');
std::string wideNameUtf8() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "\xE6\x97\xA5";
  return text;
}

std::vector<Case> cases() {
  return {
      {"output devices are left out, streams add up, names come through whole",
       {{40, u"speakers", u"Speakers", {}, false},
        {41, u"usb-mic", kMixedName, {1, 2}, false},
        {42, u"line-in", u"Line In", {2}, false}},
       {{"usb-mic", kMixedNameUtf8, 3}, {"line-in", "Line In", 2}}},
      {"a name at the encoding's maximum size still fits with its terminator",
       {{7, u"wide", kWideName, {1}, false}},
       {{"wide", wideNameUtf8(), 1}}},
      {"empty strings and unreadable names give empty members",
       {{8, u"", u"", {1}, false}, {9, u"nameless", u"", {4}, true}},
       {{"", "", 1}, {"nameless", "", 4}}},
      {"no devices at all", {}, {}},
  };
}

TEST(CoreAudioPropertyLayer, ReportsDevicesThroughThePlatformCalls) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    fake_core_audio::install(c.devices);
    tavrel::input_list::CoreAudioPropertyLayer layer;

    EXPECT_EQ(tavrel::input_list::collectInputDevices(layer), c.expected);

    const fake_core_audio::Record& record = fake_core_audio::record();
    EXPECT_EQ(record.qualifierMisuses, 0);
    EXPECT_EQ(record.nonMainElements, 0);
    EXPECT_EQ(record.unknownReleases, 0);
    EXPECT_EQ(record.stringsHandedOver,
              static_cast<int>(2 * c.expected.size()) -
                  static_cast<int>(std::count_if(c.devices.begin(), c.devices.end(),
                                                 [](const Device& d) { return d.nameFails; })));
    EXPECT_EQ(record.stringsReleased, record.stringsHandedOver);
    EXPECT_EQ(fake_core_audio::liveStrings(), 0);
  }
}

}  // namespace
