// Declarations for the Linux-side compile check of the macOS backend, written by this project
// from the documented facts it relies on. Only what the adapters use is declared. Usable from C,
// C++ and Objective-C++.
#pragma once

#include <MacTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef long CFIndex;
typedef UInt32 CFStringEncoding;
typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;

enum { kCFStringEncodingUTF8 = 0x08000100 };

CFIndex CFStringGetLength(CFStringRef theString);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
void CFRelease(CFTypeRef cf);

void CFRunLoopRun(void);

#ifdef __cplusplus
}
#endif
