// The sound server's sources as the report's devices: monitors and sources without channels are
// no inputs, missing strings read as "", and any channel count the server has comes through.
#include "pulse_source_list.h"

// The listing's header keeps libpulse to its source file; the test builds records of its own.
#ifdef PA_API_VERSION
#error "the libpulse headers reach includers of the source listing"
#endif

#include <gtest/gtest.h>
#include <pulse/introspect.h>

#include <optional>

namespace tavrel::input_list::pulse {
namespace {

pa_source_info source(const char* name, const char* description, std::uint8_t channels,
                      std::uint32_t monitorOf = PA_INVALID_INDEX) {
  pa_source_info info{};
  info.name = name;
  info.description = description;
  info.sample_spec.format = PA_SAMPLE_FLOAT32LE;
  info.sample_spec.rate = 48000;
  info.sample_spec.channels = channels;
  info.monitor_of_sink = monitorOf;
  return info;
}

TEST(PulseSourceList, MapsEachSourceToItsDeviceValues) {
  struct Case {
    const char* what;
    pa_source_info info;
    std::optional<InputDevice> expected;
  };
  const Case cases[] = {
      {"a microphone", source("usb-mic", "USB Mic", 1), InputDevice{"usb-mic", "USB Mic", 1}},
      {"a name of any script", source("bt-headset", "Kopfhörer 🎧", 2),
       InputDevice{"bt-headset", "Kopfhörer 🎧", 2}},
      {"an interface of sixteen channels", source("alsa_input.usb-interface", "Interface", 16),
       InputDevice{"alsa_input.usb-interface", "Interface", 16}},
      {"no description", source("array", nullptr, 6), InputDevice{"array", "", 6}},
      {"no name", source(nullptr, "Nameless", 2), InputDevice{"", "Nameless", 2}},
      {"the monitor of an output", source("out.monitor", "Monitor of Speakers", 2, 0),
       std::nullopt},
      {"no channels", source("odd", "Odd", 0), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inputDeviceOf(c.info), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tavrel::input_list::pulse
