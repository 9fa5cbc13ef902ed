#include "core_audio_property_layer.h"

#include <Availability.h>
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace tavrel::input_list::core_audio {
namespace {

// The stream configuration is an AudioBufferList: the buffer count, then one AudioBuffer per
// stream, whose first field is its channel count. The fields are read at their offsets, so that
// entries beyond the declared one-element array are read from the bytes, not through the type.
constexpr ::UInt32 kBufferCountOffset = offsetof(AudioBufferList, mNumberBuffers);
constexpr ::UInt32 kFirstBufferOffset = offsetof(AudioBufferList, mBuffers);
constexpr ::UInt32 kBufferEntrySize = sizeof(AudioBuffer);
constexpr ::UInt32 kChannelsOffset = offsetof(AudioBuffer, mNumberChannels);
// A layout smaller than a list with one entry counts as no input, without being read.
constexpr ::UInt32 kOneEntryListSize = kFirstBufferOffset + kBufferEntrySize;
static_assert(kFirstBufferOffset == 8 && kBufferEntrySize == 16 && kOneEntryListSize == 24,
              "the 64-bit layout of AudioBufferList");

// Every property read here is the device's or the system's main element, 0. The 12.0 SDK names
// it kAudioObjectPropertyElementMain and deprecates the older name, which is all the 11 SDKs
// have; the SDK's own version picks the name.
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 120000
constexpr AudioObjectPropertyElement kMainElement = kAudioObjectPropertyElementMain;
#else
constexpr AudioObjectPropertyElement kMainElement = kAudioObjectPropertyElementMaster;
#endif

// The device list is an array of device IDs.
constexpr ::UInt32 kDeviceIDSize = sizeof(AudioObjectID);

// A status of 0 is success; any other is a failure.
constexpr OSStatus kNoError = 0;

// No request carries a qualifier.
constexpr ::UInt32 kNoQualifierSize = 0;
constexpr const void* kNoQualifier = nullptr;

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
  ScratchBuffer(BufferAllocator& allocator, ::UInt32 bytes)
      : allocator_(allocator), data_(allocator.allocateZeroed(bytes)), capacity_(bytes) {}
  ~ScratchBuffer() {
    if (data_ != nullptr) allocator_.free(data_);
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  void* data() const { return data_; }

  // A layer that reports more bytes filled than it was offered is not believed beyond the buffer.
  ::UInt32 usable(::UInt32 filled) const { return std::min(filled, capacity_); }

  // The field at `offset`, which the caller has checked to lie within the capacity.
  ::UInt32 wordAt(::UInt32 offset) const {
    ::UInt32 word;
    std::memcpy(&word, static_cast<const unsigned char*>(data_) + offset, sizeof word);
    return word;
  }

 private:
  BufferAllocator& allocator_;
  void* data_;
  ::UInt32 capacity_;
};

// The UTF-8 form of a string never needs more bytes than the encoding's maximum for its length;
// one more holds the terminating zero, and the copy is then cut at that zero. A maximum that does
// not fit the index type comes back negative and gives no copy.
std::string utf8Copy(CFStringRef text) {
  const CFIndex maximum =
      ::CFStringGetMaximumSizeForEncoding(::CFStringGetLength(text), kCFStringEncodingUTF8);
  if (maximum < 0) return {};
  const CFIndex capacity = maximum + 1;
  std::string copy(static_cast<std::size_t>(capacity), '\0');
  if (!::CFStringGetCString(text, copy.data(), capacity, kCFStringEncodingUTF8)) return {};
  copy.resize(std::strlen(copy.c_str()));
  return copy;
}

}  // namespace

BufferAllocator& heapAllocator() {
  static HeapAllocator allocator;
  return allocator;
}

::UInt32 inputChannelCount(AudioObjectID device, BufferAllocator& allocator) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration,
                                           kAudioObjectPropertyScopeInput, kMainElement};
  ::UInt32 size = 0;
  if (::AudioObjectGetPropertyDataSize(device, &address, kNoQualifierSize, kNoQualifier, &size) !=
          kNoError ||
      size < kOneEntryListSize) {
    return 0;
  }
  ScratchBuffer layout(allocator, size);
  if (layout.data() == nullptr) return 0;

  ::UInt32 filled = size;
  if (::AudioObjectGetPropertyData(device, &address, kNoQualifierSize, kNoQualifier, &filled,
                                   layout.data()) != kNoError) {
    return 0;
  }
  // The buffer count announces how many entries follow; only the entries that lie wholly within
  // the filled bytes are summed, so a layout that announces more than it holds is never read
  // past its end.
  const ::UInt32 usable = layout.usable(filled);
  if (usable < kBufferCountOffset + sizeof(::UInt32)) return 0;
  const ::UInt32 announced = layout.wordAt(kBufferCountOffset);
  const ::UInt32 held =
      usable < kFirstBufferOffset ? 0 : (usable - kFirstBufferOffset) / kBufferEntrySize;
  const ::UInt32 count = std::min(announced, held);

  ::UInt32 channels = 0;  // wraps modulo 2^32, as an unsigned sum does
  for (::UInt32 i = 0; i < count; ++i) {
    channels += layout.wordAt(kFirstBufferOffset + kBufferEntrySize * i + kChannelsOffset);
  }
  return channels;
}

std::string readStringProperty(AudioObjectID device, AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kMainElement};
  CFStringRef string = nullptr;
  ::UInt32 size = sizeof(CFStringRef);
  if (::AudioObjectGetPropertyData(device, &address, kNoQualifierSize, kNoQualifier, &size,
                                   &string) != kNoError ||
      string == nullptr) {
    return {};
  }
  // The reference goes back to CoreFoundation even when the copy cannot be made.
  struct Release {
    CFStringRef string;
    ~Release() { ::CFRelease(string); }
  } release{string};
  return utf8Copy(string);
}

std::vector<InputDevice> collectInputDevices(BufferAllocator& allocator) {
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices,
                                           kAudioObjectPropertyScopeGlobal, kMainElement};
  ::UInt32 size = 0;
  if (::AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, kNoQualifierSize,
                                       kNoQualifier, &size) != kNoError) {
    return {};
  }
  ScratchBuffer list(allocator, size);
  if (list.data() == nullptr) return {};

  ::UInt32 filled = size;
  if (::AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, kNoQualifierSize,
                                   kNoQualifier, &filled, list.data()) != kNoError) {
    return {};
  }
  // The count follows the bytes filled, not the size asked for; a partial ID at the end is left
  // out.
  const ::UInt32 count = list.usable(filled) / kDeviceIDSize;

  std::vector<InputDevice> devices;
  try {
    devices.reserve(count);
  } catch (const std::exception&) {
    // Room for every entry is only a head start; the report can still grow one by one.
  }
  for (::UInt32 i = 0; i < count; ++i) {
    const AudioObjectID device = list.wordAt(i * kDeviceIDSize);
    const ::UInt32 channels = inputChannelCount(device, allocator);
    if (channels == 0) continue;
    std::string uid = readStringProperty(device, kAudioDevicePropertyDeviceUID);
    std::string name = readStringProperty(device, kAudioObjectPropertyName);
    devices.push_back({std::move(uid), std::move(name), channels});
  }
  return devices;
}

}  // namespace tavrel::input_list::core_audio
