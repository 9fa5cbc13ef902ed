// A stand-in for CoreAudio's property calls and CoreFoundation's strings, written from their
// documented behaviour, so that the CoreAudio adapter can run here against the device report.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <string>
#include <vector>

namespace fake_core_audio {

struct Device {
  AudioObjectID id = 0;
  std::u16string uid;
  std::u16string name;
  std::vector<UInt32> streamChannels;  // one entry per input stream
  bool nameFails = false;
};

// What the adapter did to the fake, for the checks after a run.
struct Record {
  int stringsHandedOver = 0;
  int stringsReleased = 0;
  int unknownReleases = 0;   // a reference released that was not handed over, or twice
  int qualifierMisuses = 0;  // a request with a qualifier size or data
  int nonMainElements = 0;   // a request for an element other than 0
};

// Replaces the machine's devices and clears the record.
void install(std::vector<Device> devices);
const Record& record();
int liveStrings();

}  // namespace fake_core_audio
