#include "core_audio_property_layer.h"

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstring>
#include <type_traits>

namespace tavrel::input_list {
namespace {

// The core's types are the platform's own, so pointers pass straight through.
static_assert(std::is_same_v<UInt32, ::UInt32>);
static_assert(std::is_same_v<OSStatus, ::OSStatus>);
static_assert(std::is_same_v<AudioObjectID, ::AudioObjectID>);

::AudioObjectPropertyAddress nativeAddress(const PropertyAddress& address) {
  return {address.mSelector, address.mScope, address.mElement};
}

}  // namespace

OSStatus CoreAudioPropertyLayer::getPropertyDataSize(AudioObjectID object,
                                                     const PropertyAddress* address,
                                                     UInt32* outSize) {
  const ::AudioObjectPropertyAddress native = nativeAddress(*address);
  return ::AudioObjectGetPropertyDataSize(object, &native, 0, nullptr, outSize);
}

OSStatus CoreAudioPropertyLayer::getPropertyData(AudioObjectID object,
                                                 const PropertyAddress* address, UInt32* ioSize,
                                                 void* outData) {
  const ::AudioObjectPropertyAddress native = nativeAddress(*address);
  return ::AudioObjectGetPropertyData(object, &native, 0, nullptr, ioSize, outData);
}

// The UTF-8 form of a string never needs more bytes than the encoding's maximum for its length;
// one more holds the terminating zero, and the copy is then cut at that zero. A maximum that does
// not fit the index type comes back negative and gives no copy.
std::string CoreAudioPropertyLayer::copyString(StringRef string) {
  const auto text = static_cast<CFStringRef>(string);
  const CFIndex maximum =
      ::CFStringGetMaximumSizeForEncoding(::CFStringGetLength(text), kCFStringEncodingUTF8);
  if (maximum < 0) return {};
  const CFIndex capacity = maximum + 1;
  std::string copy(static_cast<std::size_t>(capacity), '\0');
  if (!::CFStringGetCString(text, copy.data(), capacity, kCFStringEncodingUTF8)) return {};
  copy.resize(std::strlen(copy.c_str()));
  return copy;
}

void CoreAudioPropertyLayer::release(StringRef string) {
  ::CFRelease(string);
}

}  // namespace tavrel::input_list
