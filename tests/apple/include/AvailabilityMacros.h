// Declarations for the Linux-side compile check of the macOS build, written by this project from
// the documented facts it relies on. The test framework's headers include it on macOS and read
// nothing from it that the sources need; the SDK's version comes from Availability.h.
#pragma once

#include <Availability.h>
