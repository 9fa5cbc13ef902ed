// The audio hardware layer as the device report sees it: objects with properties, read through a
// size request and a data request, and string references that the caller releases.
//
// The interface mirrors the platform's calls one to one, so that an adapter only forwards:
//   getPropertyDataSize  <-> AudioObjectGetPropertyDataSize (no qualifier)
//   getPropertyData      <-> AudioObjectGetPropertyData (no qualifier)
//   copyString/release   <-> reading a CFStringRef as UTF-8 / CFRelease
// No platform header is included here; the codes below have the platform's values.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel::input_list {

using UInt32 = std::uint32_t;
using OSStatus = std::int32_t;
using AudioObjectID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

// Field for field the platform's AudioObjectPropertyAddress.
struct PropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;

  friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

// A string handed over by a data request: the data is one reference of this type, owned by the
// caller once the request has succeeded. Null means that no string came back.
using StringRef = const void*;

// A four-character code as the platform builds it: the first character in the most significant
// byte.
constexpr UInt32 fourCharCode(const char (&code)[5]) {
  return (UInt32{static_cast<unsigned char>(code[0])} << 24) |
         (UInt32{static_cast<unsigned char>(code[1])} << 16) |
         (UInt32{static_cast<unsigned char>(code[2])} << 8) |
         UInt32{static_cast<unsigned char>(code[3])};
}

inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCharCode("dev#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration =
    fourCharCode("slay");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCharCode("lnam");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCharCode("inpt");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// The device list is an array of device IDs.
inline constexpr UInt32 kDeviceIDSize = sizeof(AudioObjectID);

// Byte layout of the stream configuration (the platform's AudioBufferList): the buffer count, a
// four-byte gap, then one 16-byte entry per buffer whose first field is its channel count.
inline constexpr UInt32 kBufferListCountOffset = 0;
inline constexpr UInt32 kBufferListFirstEntryOffset = 8;
inline constexpr UInt32 kBufferListEntrySize = 16;
inline constexpr UInt32 kBufferListChannelsOffset = 0;  // within an entry
inline constexpr UInt32 kBufferListOneEntrySize =
    kBufferListFirstEntryOffset + kBufferListEntrySize;

class PropertyLayer {
 public:
  virtual ~PropertyLayer() = default;

  // Yields the property's byte count in *outSize. Returns 0 on success.
  virtual OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress* address,
                                       UInt32* outSize) = 0;

  // *ioSize is the capacity of outData on entry and the number of bytes filled on return.
  // Returns 0 on success.
  virtual OSStatus getPropertyData(AudioObjectID object, const PropertyAddress* address,
                                   UInt32* ioSize, void* outData) = 0;

  // The text of a non-null reference, as UTF-8. The reference stays the caller's.
  virtual std::string copyString(StringRef string) = 0;

  // Gives back a non-null reference that a successful data request handed over.
  virtual void release(StringRef string) = 0;
};

}  // namespace tavrel::input_list
