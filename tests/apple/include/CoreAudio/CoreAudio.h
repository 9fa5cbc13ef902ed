// Declarations for the Linux-side compile check of the macOS backend, written by this project
// from the documented facts it relies on. Only what the adapters use is declared. Usable from C
// and C++.
#pragma once

#include <Availability.h>
#include <MacTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// The variable-length list that the stream configuration fills: mNumberBuffers entries follow.
typedef struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
} AudioBuffer;

typedef struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
} AudioBufferList;

// Four-character codes: the first character in the most significant byte.
enum { kAudioObjectSystemObject = 1 };
enum {
  kAudioHardwarePropertyDevices = 0x64657623,            // 'dev#'
  kAudioDevicePropertyStreamConfiguration = 0x736C6179,  // 'slay'
  kAudioDevicePropertyDeviceUID = 0x75696420,            // 'uid '
  kAudioObjectPropertyName = 0x6C6E616D                  // 'lnam'
};
enum {
  kAudioObjectPropertyScopeGlobal = 0x676C6F62,  // 'glob'
  kAudioObjectPropertyScopeInput = 0x696E7074    // 'inpt'
};
// The main element. The 12.0 SDK names it kAudioObjectPropertyElementMain (from macOS 12.0) and
// deprecates the older name; the 11 SDKs have the older name alone.
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 120000
#if defined(__clang__) && defined(__APPLE__)
#define TAVREL_CORE_AUDIO_FROM_MACOS_12 __attribute__((availability(macos, introduced = 12.0)))
#else
#define TAVREL_CORE_AUDIO_FROM_MACOS_12
#endif
enum { kAudioObjectPropertyElementMain TAVREL_CORE_AUDIO_FROM_MACOS_12 = 0 };
enum {
  kAudioObjectPropertyElementMaster
  __attribute__((deprecated("renamed to kAudioObjectPropertyElementMain"))) = 0
};
#else
enum { kAudioObjectPropertyElementMaster = 0 };
#endif

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData);

#ifdef __cplusplus
}
#endif
