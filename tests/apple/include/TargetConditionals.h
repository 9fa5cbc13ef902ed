// Declarations for the Linux-side compile check of the macOS build, written by this project from
// the documented facts it relies on. Only what the compiled sources and their test framework's
// headers read is defined: which of Apple's systems this is.
#pragma once

#define TARGET_OS_MAC 1
#define TARGET_OS_OSX 1
#define TARGET_OS_IPHONE 0
