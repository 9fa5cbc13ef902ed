// The device report: every audio device with input channels, as one compact JSON array.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "property_layer.h"

namespace tavrel::input_list {

// Where the report's scratch buffers come from: zero-filled on success, null when the memory
// cannot be had. Tests put a counting or failing allocator in its place.
class BufferAllocator {
 public:
  virtual ~BufferAllocator() = default;
  virtual void* allocateZeroed(std::size_t bytes) = 0;
  virtual void free(void* buffer) = 0;
};

// The process heap. A request for zero bytes gets a buffer of its own as well, so that every
// platform takes the same path for an empty property.
BufferAllocator& heapAllocator();

struct InputDevice {
  std::string uid;
  std::string name;
  UInt32 inputChannels = 0;

  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// The total number of input channels over the device's input streams; 0 when anything fails.
UInt32 inputChannelCount(PropertyLayer& layer, AudioObjectID device,
                         BufferAllocator& allocator = heapAllocator());

// A string property of the device in global scope; "" when it cannot be read.
std::string readStringProperty(PropertyLayer& layer, AudioObjectID device,
                               AudioObjectPropertySelector selector);

// Every device with input channels, in the order of the hardware layer's device list. A failed
// device list gives an empty report.
std::vector<InputDevice> collectInputDevices(PropertyLayer& layer,
                                             BufferAllocator& allocator = heapAllocator());

// Compact UTF-8 JSON, nothing after the closing bracket. Invalid UTF-8 in a name or identifier is
// written as U+FFFD; should serialisation fail all the same, the text is "[]".
std::string serialiseReport(const std::vector<InputDevice>& devices);

// The whole run of the program on a platform's layer: collect, serialise, write to `out`, flush.
// Never fails visibly: a write error goes unnoticed and the result is always 0, the process's exit
// status.
int writeDeviceReport(PropertyLayer& layer, std::FILE* out,
                      BufferAllocator& allocator = heapAllocator());

// What each platform's `main` runs: the report on standard output, with SIGPIPE ignored so that a
// reader that has gone away cannot end the process by a signal. Returns 0.
int reportToStandardOutput(PropertyLayer& layer);

}  // namespace tavrel::input_list
