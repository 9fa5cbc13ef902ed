/*
 * Answers the CoreAudio property calls and CoreFoundation string calls from one scripted machine
 * held in a global. Both property calls go through lookUp, which logs the request, applies a
 * scripted failure and otherwise yields raw bytes or a string slot. The size call reports only the
 * byte count; the data call copies the bytes, or creates a string and enters it in the live set,
 * from which CFRelease takes it out. The globals have no lock, so calls must not run at the same
 * time, and install has to come before each run whose counts matter.
 */
#include "fake_core_audio.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

// The fake's string: UTF-16 code units, as the platform's strings are measured.
struct __CFString {
  // Defining this struct completes the type that CFStringRef points to, so the functions below
  // reach its fields without a cast.
  std::u16string units;
  bool tooLargeToCopy = false;
};

namespace tavrel::fake_core_audio {
namespace {

// Failure statuses only need to be nonzero, since 0 means success throughout.
constexpr OSStatus kUnknownProperty = static_cast<OSStatus>(code("who?"));
constexpr OSStatus kBadObject = static_cast<OSStatus>(code("!obj"));
constexpr OSStatus kBadSize = static_cast<OSStatus>(code("!siz"));

Machine machine;
Record current;
// Owns the strings handed over and not yet released; whatever is left when install runs is deleted
// there.
std::set<const __CFString*> live;

// Returns the first device with this ID, or null. The pointer leads into the installed machine and
// is good until the next install.
const Device* find(AudioObjectID id) {
  auto it = std::find_if(machine.devices.begin(), machine.devices.end(),
                         [id](const Device& d) { return d.id == id; });
  return it == machine.devices.end() ? nullptr : &*it;
}

std::string utf8(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) {
      // Joins a surrogate pair and steps over its second unit: D83C DFA4 gives 0x10000 + (0x3C <<
      // 10) + 0x3A4 = 0x1F3A4, which the last branch writes as F0 9F 8E A4.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // The top 4 bits, then 6 and 6: U+65E5 becomes E6 97 A5.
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

// Returns 0 when nothing is scripted, so a failure scripted with status 0 would have no effect.
OSStatus scriptedFailure(Call call, AudioObjectID object, UInt32 selector) {
  const auto it = machine.failures.find({call, object, selector});
  return it == machine.failures.end() ? 0 : it->second;
}

bool isString(const AudioObjectPropertyAddress& address) {
  return address.mSelector == code("uid ") || address.mSelector == code("lnam");
}

// Records the request, checks what every request must look like, and finds what it asks for: the
// property's bytes, a string (or its absence), or an error status.
OSStatus lookUp(Call call, AudioObjectID object, const AudioObjectPropertyAddress* address,
                UInt32 qualifierSize, const void* qualifier, UInt32 offered, Bytes* bytes,
                const std::optional<std::u16string>** text) {
  // Logged before any check, so refused requests appear in the record too.
  current.requests.push_back({call, object, *address, offered});
  if (qualifierSize != 0 || qualifier != nullptr) ++current.qualifierMisuses;
  // Comes before the checks on element, object and scope, so a scripted status wins over the
  // fake's own errors.
  if (const OSStatus status = scriptedFailure(call, object, address->mSelector)) return status;
  if (address->mElement != 0) return kUnknownProperty;
  if (object == 1) {
    if (address->mSelector != code("dev#") || address->mScope != code("glob")) {
      return kUnknownProperty;
    }
    if (machine.deviceList) {
      *bytes = *machine.deviceList;
    } else {
      // Writing at the current end appends, so three devices give 12 bytes in their order.
      for (const Device& device : machine.devices) putWord(*bytes, bytes->size(), device.id);
    }
    return 0;
  }
  const Device* device = find(object);
  if (device == nullptr) return kBadObject;
  if (address->mSelector == code("slay") && address->mScope == code("inpt")) {
    *bytes = device->inputLayout;
    return 0;
  }
  if (address->mScope != code("glob") || !isString(*address)) return kUnknownProperty;
  *text = address->mSelector == code("uid ") ? &device->uid : &device->name;
  // Gives a size request the size of one reference, whether or not the string is present; a data
  // request goes by text instead.
  bytes->assign(sizeof(CFStringRef), 0);
  return 0;
}

}  // namespace

// Lets a failed comparison show a readable request, such as: size 1 'dev#' 'glob' 0 offered 0.
void PrintTo(const Request& r, std::ostream* os) {
  const auto text = [](UInt32 c) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
      s[static_cast<std::size_t>(i)] = static_cast<char>((c >> (24 - 8 * i)) & 0xFF);
    return s;
  };
  *os << (r.call == Call::Size ? "size " : "data ") << r.object << " '" << text(r.address.mSelector)
      << "' '" << text(r.address.mScope) << "' " << r.address.mElement << " offered " << r.offered;
}

// Writes in the machine's own byte order and grows the vector with zeros if needed; bytes after
// the word stay as they are.
void putWord(Bytes& bytes, std::size_t offset, UInt32 word) {
  if (bytes.size() < offset + sizeof word) bytes.resize(offset + sizeof word);
  std::memcpy(bytes.data() + offset, &word, sizeof word);
}

// Two entries give 8 + 32 = 40 bytes, with channels at offsets 8 and 24. The announced count
// changes only the first word, not the length, so the two can disagree.
Bytes layout(std::initializer_list<UInt32> channels, std::optional<UInt32> announced) {
  Bytes bytes(8 + 16 * channels.size(), 0);
  putWord(bytes, 0, announced.value_or(static_cast<UInt32>(channels.size())));
  std::size_t i = 0;
  for (UInt32 c : channels) {
    const std::size_t entry = 8 + 16 * i++;
    putWord(bytes, entry, c);
    putWord(bytes, entry + 4, 512 * c);  // a data byte size, which the count must not use
  }
  return bytes;
}

void install(Machine replacement) {
  machine = std::move(replacement);
  current = Record{};
  // Strings that one run leaked are deleted here, so they do not count in the next; references
  // kept from before become invalid.
  for (const __CFString* string : live) delete string;
  live.clear();
}

// Refers to the current record itself, so a reference held across an install shows the cleared
// counts.
const Record& record() {
  return current;
}
int liveStrings() {
  return static_cast<int>(live.size());
}

}  // namespace tavrel::fake_core_audio

using tavrel::fake_core_audio::current;
using tavrel::fake_core_audio::live;

extern "C" {

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize) {
  tavrel::fake_core_audio::Bytes bytes;
  const std::optional<std::u16string>* text = nullptr;
  const OSStatus status =
      tavrel::fake_core_audio::lookUp(tavrel::fake_core_audio::Call::Size, inObjectID, inAddress,
                                      inQualifierDataSize, inQualifierData, 0, &bytes, &text);
  // On failure the caller's size is left untouched.
  if (status == 0) *outDataSize = static_cast<UInt32>(bytes.size());
  return status;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData) {
  tavrel::fake_core_audio::Bytes bytes;
  const std::optional<std::u16string>* text = nullptr;
  const OSStatus status = tavrel::fake_core_audio::lookUp(
      tavrel::fake_core_audio::Call::Data, inObjectID, inAddress, inQualifierDataSize,
      inQualifierData, *ioDataSize, &bytes, &text);
  if (status != 0) return status;
  if (text != nullptr) {
    if (*ioDataSize < sizeof(CFStringRef)) return tavrel::fake_core_audio::kBadSize;
    const __CFString* string = nullptr;
    // An absent string still gives success, with a null reference written and nothing counted as
    // handed over.
    if (*text) {
      string = new __CFString{**text, tavrel::fake_core_audio::machine.stringsTooLargeToCopy};
      live.insert(string);
      ++current.stringsHandedOver;
    }
    std::memcpy(outData, &string, sizeof string);
    *ioDataSize = sizeof string;
    return 0;
  }
  // A short buffer gets as many bytes as fit, and the call still succeeds.
  const UInt32 copied = std::min(*ioDataSize, static_cast<UInt32>(bytes.size()));
  if (copied > 0) std::memcpy(outData, bytes.data(), copied);
  // An override changes only the reported count, not the copy: 24 bytes may be copied and 4096
  // reported. String reads have returned by now, so it does not apply to them.
  const auto& overrides = tavrel::fake_core_audio::machine.filledOverrides;
  const auto filled = overrides.find({inObjectID, inAddress->mSelector});
  *ioDataSize = filled != overrides.end() ? filled->second : copied;
  return 0;
}

// A string marked too large claims the longest length whose encoding maximum still fits the
// index type, so that no copy of it can be made.
CFIndex CFStringGetLength(CFStringRef theString) {
  // Three times this is 2^63 - 2 with a 64-bit index, so adding one for the terminator still does
  // not overflow.
  if (theString->tooLargeToCopy) return std::numeric_limits<CFIndex>::max() / 3;
  return static_cast<CFIndex>(theString->units.size());
}

// The most bytes any string of that many UTF-16 units can take: three per unit; a maximum that
// does not fit the index type is reported as -1, the platform's "not found".
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8 || length > std::numeric_limits<CFIndex>::max() / 3) {
    return -1;
  }
  return 3 * length;
}

// Fails when the buffer cannot hold the whole string and its terminating zero: the strictest
// reading of the call, so that an adapter that passes it copes with the real one.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8) return 0;
  const std::string bytes = tavrel::fake_core_audio::utf8(theString->units);
  // A name of 600 bytes needs a bufferSize of at least 601; otherwise the buffer stays untouched.
  if (static_cast<CFIndex>(bytes.size()) + 1 > bufferSize) return 0;
  std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
  return 1;
}

void CFRelease(CFTypeRef cf) {
  const auto* string = static_cast<const __CFString*>(cf);
  // The lookup uses only the address, so a string already deleted is not read on a second release.
  // A null reference counts as unknown too.
  if (live.erase(string) == 0) {
    ++current.unknownReleases;
    return;
  }
  ++current.stringsReleased;
  delete string;
}

}  // extern "C"
