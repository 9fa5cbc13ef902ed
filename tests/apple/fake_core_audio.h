// A stand-in for CoreAudio's property calls and CoreFoundation's strings, written from their
// documented behaviour, so that the CoreAudio device listing can run here.
//
// The machine it serves is a script: a device list, raw stream layouts and strings. Any single
// request can be made to fail, a data request can report a chosen filled byte count, and every
// request is recorded. Each string is handed over as a fresh reference, and the record counts
// releases of references that were not handed over (or were released twice).
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tavrel::fake_core_audio {

using Bytes = std::vector<unsigned char>;

enum class Call { Size, Data };

struct Request {
  Call call;
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  UInt32 offered;  // the capacity offered to a data request; 0 for a size request

  friend bool operator==(const Request& a, const Request& b) {
    return a.call == b.call && a.object == b.object && a.address.mSelector == b.address.mSelector &&
           a.address.mScope == b.address.mScope && a.address.mElement == b.address.mElement &&
           a.offered == b.offered;
  }
};
void PrintTo(const Request& request, std::ostream* os);

// A four-character code as the platform builds it.
constexpr UInt32 code(const char (&c)[5]) {
  return (UInt32{static_cast<unsigned char>(c[0])} << 24) |
         (UInt32{static_cast<unsigned char>(c[1])} << 16) |
         (UInt32{static_cast<unsigned char>(c[2])} << 8) | UInt32{static_cast<unsigned char>(c[3])};
}

void putWord(Bytes& bytes, std::size_t offset, UInt32 word);

// A stream configuration as the platform lays it out: the buffer count, a gap, 16 bytes per
// buffer (channels, data byte size, data pointer). `announced` defaults to the number of entries.
Bytes layout(std::initializer_list<UInt32> channels, std::optional<UInt32> announced = {});

struct Device {
  AudioObjectID id = 0;
  Bytes inputLayout;                  // the bytes of 'slay' in input scope
  std::optional<std::u16string> uid;  // absent: the read succeeds but hands over no string
  std::optional<std::u16string> name;
};

struct Machine {
  std::vector<Device> devices;
  std::optional<Bytes> deviceList;  // as served; by default the devices' IDs in order
  // Every string reports an encoding maximum too large for any copy, as memory running out
  // while a string is copied would.
  bool stringsTooLargeToCopy = false;

  // Makes the requests of this kind on this object and selector fail with `status`.
  void fail(Call call, AudioObjectID object, AudioObjectPropertySelector selector,
            OSStatus status = static_cast<OSStatus>(code("nope"))) {
    failures[{call, object, selector}] = status;
  }
  // The filled byte count that a data request reports, whatever it copied.
  void reportFilled(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 filled) {
    filledOverrides[{object, selector}] = filled;
  }

  std::map<std::tuple<Call, AudioObjectID, UInt32>, OSStatus> failures;
  std::map<std::pair<AudioObjectID, UInt32>, UInt32> filledOverrides;
};

// What the listing did to the fake, for the checks after a run.
struct Record {
  std::vector<Request> requests;
  int stringsHandedOver = 0;
  int stringsReleased = 0;
  int unknownReleases = 0;   // a reference released that was not handed over, or twice
  int qualifierMisuses = 0;  // a request with a qualifier size or data
};

// Replaces the machine and clears the record and every string still held.
void install(Machine machine);
const Record& record();
int liveStrings();

}  // namespace tavrel::fake_core_audio
