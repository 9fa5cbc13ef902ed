// Declarations for the Linux-side compile check of the macOS backend, written by this project
// from the documented facts it relies on. Only what the adapters use is declared.
#pragma once

typedef unsigned int UInt32;
typedef int SInt32;
typedef SInt32 OSStatus;
typedef unsigned char Boolean;
