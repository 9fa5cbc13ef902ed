// A scripted audio hardware layer and a counting allocator for the device report's tests.
//
// FakeHardware serves a device list, stream layouts and strings; it can fail any single request
// or report a chosen filled byte count, and it records every request it sees. It hands out each
// string as a fresh reference and checks that each one is released exactly once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "device_report.h"
#include "property_layer.h"

namespace tavrel::input_list::testing {

using Bytes = std::vector<unsigned char>;

enum class Call { Size, Data };

struct Request {
  Call call;
  AudioObjectID object;
  PropertyAddress address;
  UInt32 offered;  // the capacity offered to a data request; 0 for a size request

  friend bool operator==(const Request&, const Request&) = default;
};

inline void PrintTo(const Request& r, std::ostream* os) {
  const auto code = [](UInt32 c) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((c >> (24 - 8 * i)) & 0xFF);
    return s;
  };
  *os << (r.call == Call::Size ? "size " : "data ") << r.object << " '" << code(r.address.mSelector)
      << "' '" << code(r.address.mScope) << "' " << r.address.mElement << " offered " << r.offered;
}

inline void putWord(Bytes& bytes, std::size_t offset, UInt32 word) {
  if (bytes.size() < offset + sizeof word) bytes.resize(offset + sizeof word);
  std::memcpy(bytes.data() + offset, &word, sizeof word);
}

// A buffer list as the platform lays it out: the count, a gap, 16 bytes per buffer (channels,
// data byte size, data pointer). `announced` defaults to the number of channel entries given.
inline Bytes layout(std::initializer_list<UInt32> channels, std::optional<UInt32> announced = {}) {
  Bytes bytes(kBufferListFirstEntryOffset + kBufferListEntrySize * channels.size(), 0);
  putWord(bytes, kBufferListCountOffset, announced.value_or(static_cast<UInt32>(channels.size())));
  std::size_t i = 0;
  for (UInt32 c : channels) {
    const std::size_t entry = kBufferListFirstEntryOffset + kBufferListEntrySize * i++;
    putWord(bytes, entry + kBufferListChannelsOffset, c);
    putWord(bytes, entry + 4, 512 * c);  // a data byte size, which the count must not use
  }
  return bytes;
}

struct FakeDevice {
  AudioObjectID id;
  Bytes inputLayout;
  std::optional<std::string> uid;   // absent: the read succeeds but yields no string
  std::optional<std::string> name;  // likewise
};

class FakeHardware final : public PropertyLayer {
 public:
  std::vector<FakeDevice> devices;
  // The device list as served; by default the devices' IDs in order.
  std::optional<Bytes> deviceList;

  std::vector<Request> requests;

  // Makes copyString run out of memory, as a copy of a huge string would.
  bool copyThrows = false;

  // Makes the one request of this kind on this object and selector fail with `status`.
  void fail(Call call, AudioObjectID object, AudioObjectPropertySelector selector,
            OSStatus status = static_cast<OSStatus>(fourCharCode("nope"))) {
    failures_[{call, object, selector}] = status;
  }

  // The filled byte count a data request reports, whatever it copied.
  void reportFilled(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 filled) {
    filled_[{object, selector}] = filled;
  }

  std::size_t liveStrings() const { return live_.size(); }

  ~FakeHardware() override {
    EXPECT_EQ(live_.size(), 0u) << "string references not released";
    for (const std::string* s : live_) delete s;
  }

  OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress* address,
                               UInt32* outSize) override {
    requests.push_back({Call::Size, object, *address, 0});
    if (OSStatus status = failure(Call::Size, object, address->mSelector)) return status;
    const Bytes* bytes = property(object, *address);
    if (bytes == nullptr) return kUnknown;
    *outSize = static_cast<UInt32>(bytes->size());
    return kAudioHardwareNoError;
  }

  OSStatus getPropertyData(AudioObjectID object, const PropertyAddress* address, UInt32* ioSize,
                           void* outData) override {
    requests.push_back({Call::Data, object, *address, *ioSize});
    if (OSStatus status = failure(Call::Data, object, address->mSelector)) return status;
    const UInt32 selector = address->mSelector;
    if (selector == kAudioDevicePropertyDeviceUID || selector == kAudioObjectPropertyName) {
      const FakeDevice* device = find(object);
      if (device == nullptr || address->mScope != kAudioObjectPropertyScopeGlobal) return kUnknown;
      const auto& text = selector == kAudioDevicePropertyDeviceUID ? device->uid : device->name;
      if (*ioSize < sizeof(StringRef)) return kUnknown;
      StringRef string = nullptr;
      if (text) {
        const std::string* copy = new std::string(*text);
        live_.insert(copy);
        string = copy;
      }
      std::memcpy(outData, &string, sizeof string);
      *ioSize = sizeof string;
      return kAudioHardwareNoError;
    }
    const Bytes* bytes = property(object, *address);
    if (bytes == nullptr) return kUnknown;
    const UInt32 copied = std::min(*ioSize, static_cast<UInt32>(bytes->size()));
    if (copied > 0) std::memcpy(outData, bytes->data(), copied);
    const auto filled = filled_.find({object, selector});
    *ioSize = filled != filled_.end() ? filled->second : copied;
    return kAudioHardwareNoError;
  }

  std::string copyString(StringRef string) override {
    const auto* text = static_cast<const std::string*>(string);
    if (!live_.contains(text)) {
      ADD_FAILURE() << "copy of a string reference that is not live";
      return {};
    }
    if (copyThrows) throw std::bad_alloc();
    return *text;
  }

  void release(StringRef string) override {
    const auto* text = static_cast<const std::string*>(string);
    if (live_.erase(text) == 0) {
      ADD_FAILURE() << "release of a string reference that is not live";
      return;
    }
    delete text;
  }

 private:
  static constexpr OSStatus kUnknown = static_cast<OSStatus>(fourCharCode("who?"));

  OSStatus failure(Call call, AudioObjectID object, AudioObjectPropertySelector selector) const {
    const auto it = failures_.find({call, object, selector});
    return it == failures_.end() ? 0 : it->second;
  }

  const FakeDevice* find(AudioObjectID object) const {
    const auto it = std::find_if(devices.begin(), devices.end(),
                                 [object](const FakeDevice& d) { return d.id == object; });
    return it == devices.end() ? nullptr : &*it;
  }

  const Bytes* property(AudioObjectID object, const PropertyAddress& address) {
    if (address.mElement != kAudioObjectPropertyElementMain) return nullptr;
    if (object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyDevices &&
        address.mScope == kAudioObjectPropertyScopeGlobal) {
      if (!deviceList) {
        Bytes ids;
        for (const FakeDevice& d : devices) putWord(ids, ids.size(), d.id);
        deviceList = ids;
      }
      return &*deviceList;
    }
    const FakeDevice* device = find(object);
    if (device != nullptr && address.mSelector == kAudioDevicePropertyStreamConfiguration &&
        address.mScope == kAudioObjectPropertyScopeInput) {
      return &device->inputLayout;
    }
    return nullptr;
  }

  std::map<std::tuple<Call, AudioObjectID, UInt32>, OSStatus> failures_;
  std::map<std::pair<AudioObjectID, UInt32>, UInt32> filled_;
  std::set<const std::string*> live_;
};

// Allocates exactly the bytes asked for (so that AddressSanitizer sees every overrun), can fail
// one chosen allocation, and checks that every buffer is freed once.
class CountingAllocator final : public BufferAllocator {
 public:
  std::optional<int> failAt;  // the index of the allocation that fails, counting from 0
  int allocations = 0;

  void* allocateZeroed(std::size_t bytes) override {
    const int index = allocations++;
    if (failAt && index == *failAt) return nullptr;
    void* buffer = std::calloc(bytes == 0 ? 1 : bytes, 1);
    live_.insert(buffer);
    return buffer;
  }

  void free(void* buffer) override {
    if (live_.erase(buffer) == 0) ADD_FAILURE() << "free of a buffer that is not live";
    std::free(buffer);
  }

  std::size_t liveBuffers() const { return live_.size(); }

 private:
  std::set<void*> live_;
};

}  // namespace tavrel::input_list::testing
