// The audio inputs on Linux: the sound server's sources, read once through libpulse, as the
// device report's plain device values.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "device_report.h"

// The server's record of a source, as libpulse declares it; only the listing's source file and
// its tests see the library's headers.
struct pa_source_info;

namespace tavrel::input_list::pulse {

// A source as a device of the report: its persistent name as the uid, its description as the
// name ("" when either is missing), its channel count. Nothing for the monitor of an output,
// which records what the machine plays, and nothing for a source without channels.
std::optional<InputDevice> inputDeviceOf(const pa_source_info& source);

// How long the whole exchange with the server may take. A busy machine (dozens of recording
// streams) answers in well under a second; a server that has not answered by then is taken as
// having no sources.
inline constexpr std::chrono::milliseconds kQueryTimeout{3000};

// Connects to the user's sound server (never starting one), lists its sources and disconnects:
// the inputs in the server's order. No server, a refused listing or a timeout before any source
// arrived give no devices. A listing cut short keeps the sources read whole before it: libpulse
// hands over each source as it reads the reply, and a source it cannot read (a property over the
// protocol's 64 KiB limit) ends the reply and the connection, so the sources after it are lost.
std::vector<InputDevice> querySources(std::chrono::milliseconds timeout = kQueryTimeout);

}  // namespace tavrel::input_list::pulse
