#include "fake_core_audio.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstring>
#include <set>

// The fake's string: UTF-16 code units, as the platform's strings are measured.
struct __CFString {
  std::u16string units;
};

namespace fake_core_audio {
namespace {

constexpr UInt32 code(const char (&c)[5]) {
  return (UInt32{static_cast<unsigned char>(c[0])} << 24) |
         (UInt32{static_cast<unsigned char>(c[1])} << 16) |
         (UInt32{static_cast<unsigned char>(c[2])} << 8) | UInt32{static_cast<unsigned char>(c[3])};
}

constexpr OSStatus kUnknownProperty = static_cast<OSStatus>(code("who?"));
constexpr OSStatus kBadObject = static_cast<OSStatus>(code("!obj"));
constexpr OSStatus kBadSize = static_cast<OSStatus>(code("!siz"));

std::vector<Device> devices;
Record current;
std::set<const __CFString*> live;

const Device* find(AudioObjectID id) {
  auto it =
      std::find_if(devices.begin(), devices.end(), [id](const Device& d) { return d.id == id; });
  return it == devices.end() ? nullptr : &*it;
}

std::string utf8(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Checks what every request must look like, and finds what it asks for: the property's bytes, or
// an error status.
OSStatus lookUp(AudioObjectID object, const AudioObjectPropertyAddress* address,
                UInt32 qualifierSize, const void* qualifier, std::vector<unsigned char>* bytes,
                const std::u16string** text) {
  if (qualifierSize != 0 || qualifier != nullptr) ++current.qualifierMisuses;
  if (address->mElement != 0) {
    ++current.nonMainElements;
    return kUnknownProperty;
  }
  if (object == 1) {
    if (address->mSelector != code("dev#") || address->mScope != code("glob")) {
      return kUnknownProperty;
    }
    for (const Device& device : devices) {
      const auto* raw = reinterpret_cast<const unsigned char*>(&device.id);
      bytes->insert(bytes->end(), raw, raw + sizeof device.id);
    }
    return 0;
  }
  const Device* device = find(object);
  if (device == nullptr) return kBadObject;
  if (address->mSelector == code("slay") && address->mScope == code("inpt")) {
    const auto count = static_cast<UInt32>(device->streamChannels.size());
    bytes->assign(8 + 16 * std::max<std::size_t>(count, 1), 0);
    std::memcpy(bytes->data(), &count, sizeof count);
    for (UInt32 i = 0; i < count; ++i) {
      std::memcpy(bytes->data() + 8 + 16 * i, &device->streamChannels[i], sizeof(UInt32));
    }
    return 0;
  }
  if (address->mScope != code("glob")) return kUnknownProperty;
  if (address->mSelector == code("uid ")) {
    *text = &device->uid;
  } else if (address->mSelector == code("lnam") && !device->nameFails) {
    *text = &device->name;
  } else {
    return kUnknownProperty;
  }
  bytes->assign(sizeof(CFStringRef), 0);
  return 0;
}

}  // namespace

void install(std::vector<Device> replacement) {
  devices = std::move(replacement);
  current = Record{};
  for (const __CFString* string : live) delete string;
  live.clear();
}

const Record& record() {
  return current;
}
int liveStrings() {
  return static_cast<int>(live.size());
}

}  // namespace fake_core_audio

using fake_core_audio::current;
using fake_core_audio::live;

extern "C" {

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize) {
  std::vector<unsigned char> bytes;
  const std::u16string* text = nullptr;
  const OSStatus status = fake_core_audio::lookUp(inObjectID, inAddress, inQualifierDataSize,
                                                  inQualifierData, &bytes, &text);
  if (status == 0) *outDataSize = static_cast<UInt32>(bytes.size());
  return status;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData) {
  std::vector<unsigned char> bytes;
  const std::u16string* text = nullptr;
  const OSStatus status = fake_core_audio::lookUp(inObjectID, inAddress, inQualifierDataSize,
                                                  inQualifierData, &bytes, &text);
  if (status != 0) return status;
  if (text != nullptr) {
    if (*ioDataSize < sizeof(CFStringRef)) return fake_core_audio::kBadSize;
    const __CFString* string = new __CFString{*text};
    live.insert(string);
    ++current.stringsHandedOver;
    std::memcpy(outData, &string, sizeof string);
    *ioDataSize = sizeof string;
    return 0;
  }
  const UInt32 filled = std::min(*ioDataSize, static_cast<UInt32>(bytes.size()));
  if (filled > 0) std::memcpy(outData, bytes.data(), filled);
  *ioDataSize = filled;
  return 0;
}

CFIndex CFStringGetLength(CFStringRef theString) {
  return static_cast<CFIndex>(theString->units.size());
}

// The most bytes any string of that many UTF-16 units can take: three per unit.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  return encoding == kCFStringEncodingUTF8 ? 3 * length : -1;
}

// Fails when the buffer cannot hold the whole string and its terminating zero: the strictest
// reading of the call, so that an adapter that passes it copes with the real one.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8) return 0;
  const std::string bytes = fake_core_audio::utf8(theString->units);
  if (static_cast<CFIndex>(bytes.size()) + 1 > bufferSize) return 0;
  std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
  return 1;
}

void CFRelease(CFTypeRef cf) {
  const auto* string = static_cast<const __CFString*>(cf);
  if (live.erase(string) == 0) {
    ++current.unknownReleases;
    return;
  }
  ++current.stringsReleased;
  delete string;
}

}  // extern "C"
