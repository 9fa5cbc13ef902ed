// Standard error of both programs on Linux: pointed at /dev/null for the life of the process.
#pragma once

namespace tavrel::linux_backend {

// Our own code never writes to standard error; the libraries we load do (libpulse's messages
// about a missing cookie, a bad client.conf or PULSE_LOG's debug lines, the recogniser's on a
// failed allocation), and the host must see nothing there. Called first thing in main, before
// any library runs. Sanitizer builds keep their reports on the original standard error, so that
// a test still sees them. To read the libraries' messages while developing, trace the writes to
// descriptor 2 (strace -f -e trace=write -e write=2).
//
// A standard error that the host left closed is filled too, so that no file the process opens
// later can become descriptor 2 and take the libraries' messages into its contents. Should
// /dev/null not open, standard error is left as it was.
void sendStandardErrorNowhere();

}  // namespace tavrel::linux_backend
