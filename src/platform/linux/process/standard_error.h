// The standard descriptors of both programs on Linux: none left closed, and standard error pointed
// at /dev/null for the life of the process.
#pragma once

namespace tavrel::linux_backend {

// A standard input or output that the host left closed gets /dev/null in its place (read-only and
// write-only), so that no pipe or file that the process opens later becomes descriptor 0, which
// the stop watcher reads, or 1, which carries the program's output. A closed standard input
// then reads as the end of input at once, and output to a closed standard output goes nowhere.
// Called first thing in main, before anything opens a descriptor; should /dev/null not open, the
// descriptor is left closed.
void fillClosedStandardInputAndOutput();

// Our own code never writes to standard error; the libraries we load do (libpulse's messages
// about a missing cookie, a bad client.conf or PULSE_LOG's debug lines, the recogniser's on a
// failed allocation), and the host must see nothing there. Called first thing in main after
// fillClosedStandardInputAndOutput, before any library runs. Sanitizer builds keep their reports on
// the original standard error, so that a test still sees them. To read the libraries' messages
// while developing, trace the writes to descriptor 2 (strace -f -e trace=write -e write=2).
//
// A standard error that the host left closed is filled too, so that no file the process opens
// later can become descriptor 2 and take the libraries' messages into its contents. Should
// /dev/null not open, standard error is left as it was.
void sendStandardErrorNowhere();

}  // namespace tavrel::linux_backend
