// The Linux property layer over a snapshot of the sound server's sources: the report algorithm
// runs on it as on the platform's own layer.
#include <gtest/gtest.h>

#include "device_report.h"
#include "fake_hardware.h"
#include "input_list_pulse_layer.h"

namespace tavrel::input_list::pulse {
namespace {

// Feeds the property layer a fixed snapshot, a reachable flag plus source records, and runs the
// report algorithm over it. Of the four records the monitor is dropped and the other three keep
// their order, the missing description of "array" reading as "".
TEST(PulseSourceLayer, ReportsInputSourcesInServerOrderWithoutMonitors) {
  PulseSourceLayer layer({true,
                          {
                              {"alsa_output.monitor", "Monitor of Speakers", 2, true},
                              {"usb-mic", "USB Mic", 1, false},
                              {"array", std::nullopt, 6, false},
                              {"bt-headset", "Kopfhörer", 2, false},
                          }});
  testing::CountingAllocator allocator;
  const std::vector<InputDevice> expected = {
      {"usb-mic", "USB Mic", 1}, {"array", "", 6}, {"bt-headset", "Kopfhörer", 2}};
  EXPECT_EQ(collectInputDevices(layer, allocator), expected);
  // Each buffer the collector took for a property must have gone back to the allocator by the time
  // it returns.
  EXPECT_EQ(allocator.liveBuffers(), 0u);
}

TEST(PulseSourceLayer, NoServerFailsTheDeviceListAndGivesAnEmptyReport) {
  PulseSourceLayer layer({false, {}});
  const PropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  // The failure shows already at the size query, before a buffer is needed; the collector turns
  // the same failure into an empty list, not an error.
  EXPECT_EQ(layer.getPropertyDataSize(kAudioObjectSystemObject, &devices, &size),
            kServerNotReachable);
  EXPECT_EQ(serialiseReport(collectInputDevices(layer)), "[]");
}

TEST(PulseSourceLayer, ServesThePlatformLayoutAndRefusesTooSmallBuffers) {
  PulseSourceLayer layer({true, {{"mic", "Mic", 4, false}}});
  const PropertyAddress inputLayout{kAudioDevicePropertyStreamConfiguration,
                                    kAudioObjectPropertyScopeInput,
                                    kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  ASSERT_EQ(layer.getPropertyDataSize(kFirstDeviceID, &inputLayout, &size), 0);
  // 4 bytes of buffer count, 4 of padding, then one 16-byte entry: channels, byte size and an
  // 8-byte pointer.
  ASSERT_EQ(size, 24u);
  // The 0xAA fill makes a byte the layer leaves unwritten show up in the comparison below, padding
  // included.
  testing::Bytes buffer(size, 0xAA);
  // The size goes in as the buffer's capacity and comes back as the bytes written, so 23 must be
  // refused and 24 accepted.
  UInt32 filled = size - 1;
  EXPECT_EQ(layer.getPropertyData(kFirstDeviceID, &inputLayout, &filled, buffer.data()),
            kBufferTooSmall);
  filled = size;
  ASSERT_EQ(layer.getPropertyData(kFirstDeviceID, &inputLayout, &filled, buffer.data()), 0);
  testing::Bytes expected(24, 0);
  testing::putWord(expected, 0, 1);  // one buffer
  testing::putWord(expected, 8, 4);  // of four channels; byte size and pointer are zero
  EXPECT_EQ(buffer, expected);
  EXPECT_EQ(filled, 24u);

  UInt32 ignored = 0;
  // The snapshot holds one source, so the next ID names no device.
  EXPECT_EQ(layer.getPropertyDataSize(kFirstDeviceID + 1, &inputLayout, &ignored), kUnknownObject);
}

}  // namespace
}  // namespace tavrel::input_list::pulse
