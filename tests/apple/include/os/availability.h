// Declarations for the Linux-side compile check of the macOS backend, written by this project
// from the documented facts it relies on. Only what the adapters use is declared.
//
// API_AVAILABLE(macos(10.15)) or API_AVAILABLE(macos(10.15), ios(13.0)) marks the system version
// a declaration first appeared in. The check compiles for a macOS deployment target, so a use of
// something newer than that target outside an @available check is an error there, as it is with
// the SDK.
#pragma once

#define TAVREL_AVAILABLE_PLATFORM_macos(version) \
  __attribute__((availability(macos, introduced = version)))
#define TAVREL_AVAILABLE_PLATFORM_ios(version) \
  __attribute__((availability(ios, introduced = version)))

#define TAVREL_AVAILABLE_1(first) TAVREL_AVAILABLE_PLATFORM_##first
#define TAVREL_AVAILABLE_2(first, second) \
  TAVREL_AVAILABLE_PLATFORM_##first TAVREL_AVAILABLE_PLATFORM_##second
#define TAVREL_AVAILABLE_PICK(first, second, chosen, ...) chosen

#define API_AVAILABLE(...) \
  TAVREL_AVAILABLE_PICK(__VA_ARGS__, TAVREL_AVAILABLE_2, TAVREL_AVAILABLE_1, unused)(__VA_ARGS__)
