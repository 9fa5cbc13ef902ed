// The audio hardware layer on Linux: the sound server's sources, read once through libpulse and
// served as devices with the platform's properties, so that the one report algorithm runs here
// as it does elsewhere.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "property_layer.h"

namespace tavrel::input_list::pulse {

struct PulseSource {
  std::string name;                        // the persistent name, served as the device's uid
  std::optional<std::string> description;  // served as its name; absent: no string
  UInt32 channels = 0;
  bool monitor = false;  // the monitor of an output; served as a device without inputs
};

struct SourceSnapshot {
  bool reachable = false;            // false: no server answered, the device list cannot be read
  std::vector<PulseSource> sources;  // in the server's order
};

// How long the whole exchange with the server may take before the machine counts as having none.
inline constexpr std::chrono::milliseconds kQueryTimeout{500};

// Connects to the user's sound server (never starting one), lists its sources and disconnects.
SourceSnapshot querySources(std::chrono::milliseconds timeout = kQueryTimeout);

// Status codes of this layer, four-character codes in the platform's manner.
inline constexpr OSStatus kServerNotReachable = static_cast<OSStatus>(fourCharCode("stop"));
inline constexpr OSStatus kUnknownObject = static_cast<OSStatus>(fourCharCode("!obj"));
inline constexpr OSStatus kUnknownProperty = static_cast<OSStatus>(fourCharCode("who?"));
inline constexpr OSStatus kBufferTooSmall = static_cast<OSStatus>(fourCharCode("!siz"));

// The first device's ID; the others follow in list order. Kept clear of the system object.
inline constexpr AudioObjectID kFirstDeviceID = 0x100;

class PulseSourceLayer final : public PropertyLayer {
 public:
  explicit PulseSourceLayer(SourceSnapshot snapshot);

  OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress* address,
                               UInt32* outSize) override;
  OSStatus getPropertyData(AudioObjectID object, const PropertyAddress* address, UInt32* ioSize,
                           void* outData) override;
  std::string copyString(StringRef string) override;
  void release(StringRef string) override;

 private:
  const PulseSource* sourceFor(AudioObjectID object) const;

  SourceSnapshot snapshot_;
};

}  // namespace tavrel::input_list::pulse
