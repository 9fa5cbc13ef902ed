// The audio devices of macOS, read through CoreAudio's property calls: the devices with input
// channels, as plain values for the device report. Plain C++.
//
// Per device CoreAudio sees, in this order: the input stream layout's size, the layout itself
// (only when it can hold one buffer entry and the buffer was allocated), then the identifier and
// the name (only for a device with input channels).
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <cstddef>
#include <string>
#include <vector>

#include "device_report.h"

namespace tavrel::input_list::core_audio {

// Where the scratch buffers for the device list and the stream layouts come from: zero-filled on
// success, null when the memory cannot be had. Tests put a counting or failing allocator in its
// place.
class BufferAllocator {
 public:
  virtual ~BufferAllocator() = default;
  virtual void* allocateZeroed(std::size_t bytes) = 0;
  virtual void free(void* buffer) = 0;
};

// The process heap. A request for zero bytes gets a buffer of its own as well.
BufferAllocator& heapAllocator();

// The total number of input channels over the device's input streams; 0 when anything fails. The
// sum wraps modulo 2^32.
::UInt32 inputChannelCount(AudioObjectID device, BufferAllocator& allocator = heapAllocator());

// A string property of the device in global scope, as UTF-8; "" when it cannot be read. The
// string that CoreAudio hands over is released on every path.
std::string readStringProperty(AudioObjectID device, AudioObjectPropertySelector selector);

// Every device with input channels, in the order of the system's device list. A failed device
// list gives no devices. Throws when memory runs out while the list is being assembled.
std::vector<InputDevice> collectInputDevices(BufferAllocator& allocator = heapAllocator());

}  // namespace tavrel::input_list::core_audio
