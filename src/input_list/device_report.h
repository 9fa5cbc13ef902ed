// The device report: every audio device with input channels, as one compact JSON array.
//
// Each platform reads its own audio hardware layer into plain device values; the report decides
// what reaches standard output, whatever that reading did.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tavrel::input_list {

struct InputDevice {
  std::string uid;                  // the persistent identifier; "" when it cannot be read
  std::string name;                 // "" when it cannot be read
  std::uint32_t inputChannels = 0;  // over all of the device's input streams; never 0

  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// Reads the platform's devices with input channels, in the system's order. May throw (memory can
// run out while the list is being assembled); the report then lists no devices.
using DeviceCollector = std::function<std::vector<InputDevice>()>;

// Compact UTF-8 JSON, nothing after the closing bracket. Invalid UTF-8 in a name or identifier is
// written as U+FFFD; should serialisation fail all the same, the text is "[]".
std::string serialiseReport(const std::vector<InputDevice>& devices);

// The whole run of the program: collect, serialise, write to `out`, flush. Never fails visibly: a
// collector that throws gives "[]", a write error goes unnoticed, and the result is always 0, the
// process's exit status.
int writeDeviceReport(const DeviceCollector& collect, std::FILE* out);

// What each platform's `main` runs: the report on standard output, with SIGPIPE ignored so that a
// reader that has gone away cannot end the process by a signal. Returns 0.
int reportToStandardOutput(const DeviceCollector& collect);

}  // namespace tavrel::input_list
