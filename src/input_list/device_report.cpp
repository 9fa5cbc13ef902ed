#include "device_report.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

namespace tavrel::input_list {
namespace {

class HeapAllocator final : public BufferAllocator {
 public:
  void* allocateZeroed(std::size_t bytes) override {
    return std::calloc(std::max<std::size_t>(bytes, 1), 1);
  }
  void free(void* buffer) override { std::free(buffer); }
};

// Frees a scratch buffer on every way out of a scope.
class ScratchBuffer {
 public:
  ScratchBuffer(BufferAllocator& allocator, UInt32 bytes)
      : allocator_(allocator), data_(allocator.allocateZeroed(bytes)), capacity_(bytes) {}
  ~ScratchBuffer() {
    if (data_ != nullptr) allocator_.free(data_);
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  void* data() const { return data_; }
  UInt32 capacity() const { return capacity_; }

  // The field at `offset`, which the caller has checked to lie within the capacity.
  UInt32 wordAt(UInt32 offset) const {
    UInt32 word;
    std::memcpy(&word, static_cast<const unsigned char*>(data_) + offset, sizeof word);
    return word;
  }

 private:
  BufferAllocator& allocator_;
  void* data_;
  UInt32 capacity_;
};

// A layer that reports more bytes filled than it was offered is not believed beyond the buffer.
UInt32 usableBytes(UInt32 filled, const ScratchBuffer& buffer) {
  return std::min(filled, buffer.capacity());
}

}  // namespace

BufferAllocator& heapAllocator() {
  static HeapAllocator allocator;
  return allocator;
}

UInt32 inputChannelCount(PropertyLayer& layer, AudioObjectID device, BufferAllocator& allocator) {
  const PropertyAddress address{kAudioDevicePropertyStreamConfiguration,
                                kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (layer.getPropertyDataSize(device, &address, &size) != kAudioHardwareNoError ||
      size < kBufferListOneEntrySize) {
    return 0;
  }
  ScratchBuffer layout(allocator, size);
  if (layout.data() == nullptr) return 0;

  UInt32 filled = size;
  if (layer.getPropertyData(device, &address, &filled, layout.data()) != kAudioHardwareNoError) {
    return 0;
  }
  // The buffer count announces how many entries follow; only the entries that lie wholly within
  // the filled bytes are summed, so a layout that announces more than it holds is never read
  // past its end.
  const UInt32 usable = usableBytes(filled, layout);
  if (usable < kBufferListCountOffset + sizeof(UInt32)) return 0;
  const UInt32 announced = layout.wordAt(kBufferListCountOffset);
  const UInt32 held = usable < kBufferListFirstEntryOffset
                          ? 0
                          : (usable - kBufferListFirstEntryOffset) / kBufferListEntrySize;
  const UInt32 count = std::min(announced, held);

  UInt32 channels = 0;  // wraps modulo 2^32, as an unsigned sum does
  for (UInt32 i = 0; i < count; ++i) {
    channels += layout.wordAt(kBufferListFirstEntryOffset + kBufferListEntrySize * i +
                              kBufferListChannelsOffset);
  }
  return channels;
}

std::string readStringProperty(PropertyLayer& layer, AudioObjectID device,
                               AudioObjectPropertySelector selector) {
  const PropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                kAudioObjectPropertyElementMain};
  StringRef string = nullptr;
  UInt32 size = sizeof(StringRef);
  if (layer.getPropertyData(device, &address, &size, &string) != kAudioHardwareNoError ||
      string == nullptr) {
    return {};
  }
  // The reference goes back to the layer even when the copy cannot be made.
  struct Release {
    PropertyLayer& layer;
    StringRef string;
    ~Release() { layer.release(string); }
  } release{layer, string};
  return layer.copyString(string);
}

std::vector<InputDevice> collectInputDevices(PropertyLayer& layer, BufferAllocator& allocator) {
  const PropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (layer.getPropertyDataSize(kAudioObjectSystemObject, &address, &size) !=
      kAudioHardwareNoError) {
    return {};
  }
  ScratchBuffer list(allocator, size);
  if (list.data() == nullptr) return {};

  UInt32 filled = size;
  if (layer.getPropertyData(kAudioObjectSystemObject, &address, &filled, list.data()) !=
      kAudioHardwareNoError) {
    return {};
  }
  // The count follows the bytes filled, not the size asked for; a partial ID at the end is left
  // out.
  const UInt32 count = usableBytes(filled, list) / kDeviceIDSize;

  std::vector<InputDevice> devices;
  try {
    devices.reserve(count);
  } catch (const std::exception&) {
    // Room for every entry is only a head start; the report can still grow one by one.
  }
  for (UInt32 i = 0; i < count; ++i) {
    const AudioObjectID device = list.wordAt(i * kDeviceIDSize);
    const UInt32 channels = inputChannelCount(layer, device, allocator);
    if (channels == 0) continue;
    std::string uid = readStringProperty(layer, device, kAudioDevicePropertyDeviceUID);
    std::string name = readStringProperty(layer, device, kAudioObjectPropertyName);
    devices.push_back({std::move(uid), std::move(name), channels});
  }
  return devices;
}

std::string serialiseReport(const std::vector<InputDevice>& devices) {
  std::string text;
  try {
    nlohmann::json report = nlohmann::json::array();
    for (const InputDevice& device : devices) {
      // An object is a map of its three members; their order in the text is the map's own.
      nlohmann::json entry = nlohmann::json::object();
      entry["uid"] = device.uid;
      entry["name"] = device.name;
      entry["inputChannels"] = device.inputChannels;
      report.push_back(std::move(entry));
    }
    text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    // The detail of a failed serialisation is of no use to the reader of the report.
    text.clear();
  }
  return text.empty() ? std::string("[]") : text;
}

int writeDeviceReport(PropertyLayer& layer, std::FILE* out, BufferAllocator& allocator) {
  std::vector<InputDevice> devices;
  try {
    devices = collectInputDevices(layer, allocator);
  } catch (...) {
    // Memory ran out while the report was being assembled: report no devices, as when the
    // device list cannot be allocated.
    devices.clear();
  }
  const std::string text = serialiseReport(devices);
  // A failed or short write cannot be reported anywhere and is not retried.
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), out));
  static_cast<void>(std::fflush(out));
  return 0;
}

int reportToStandardOutput(PropertyLayer& layer) {
  ::signal(SIGPIPE, SIG_IGN);
  return writeDeviceReport(layer, stdout);
}

}  // namespace tavrel::input_list
