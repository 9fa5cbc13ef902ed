// Included before every portable source in the Linux-side compile check of the macOS build. The
// host's C library stands in for macOS's there, and defines these constants, which macOS's does
// not: the headers that define them come first, then the constants are taken away again, so a
// source that uses one fails here as it would on macOS. Not a complete list: the ones a test or
// a portable source could plausibly reach for. (Functions cannot be taken away this way.)
#pragma once

#include <fcntl.h>
#include <unistd.h>

// A pipe's size and seals, open flags of Linux's own, the GNU C library's retry loop.
#undef F_SETPIPE_SZ
#undef F_GETPIPE_SZ
#undef F_ADD_SEALS
#undef F_GET_SEALS
#undef O_PATH
#undef O_TMPFILE
#undef O_DIRECT
#undef TEMP_FAILURE_RETRY
