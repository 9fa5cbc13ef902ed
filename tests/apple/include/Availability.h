// Declarations for the Linux-side compile check of the macOS backend, written by this project
// from the documented facts it relies on. Only what the adapters use is declared.
//
// __MAC_OS_X_VERSION_MAX_ALLOWED is the version of the SDK being compiled against, as a number
// (120000 for macOS 12.0, 110300 for 11.3). The check picks the SDK it stands in for with
// -DTAVREL_APPLE_SDK_VERSION=...; without it, the 12.0 SDK.
#pragma once

#ifdef TAVREL_APPLE_SDK_VERSION
#define __MAC_OS_X_VERSION_MAX_ALLOWED TAVREL_APPLE_SDK_VERSION
#else
#define __MAC_OS_X_VERSION_MAX_ALLOWED 120000
#endif
