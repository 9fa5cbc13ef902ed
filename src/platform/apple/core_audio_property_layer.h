// The audio hardware layer of macOS under the device report: CoreAudio's property calls and the
// CoreFoundation string copy and release, forwarded one to one. Plain C++.
#pragma once

#include <string>

#include "property_layer.h"

namespace tavrel::input_list {

class CoreAudioPropertyLayer final : public PropertyLayer {
 public:
  OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress* address,
                               UInt32* outSize) override;
  OSStatus getPropertyData(AudioObjectID object, const PropertyAddress* address, UInt32* ioSize,
                           void* outData) override;
  std::string copyString(StringRef string) override;
  void release(StringRef string) override;
};

}  // namespace tavrel::input_list
