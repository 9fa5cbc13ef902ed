// The audio inputs on Linux: the sound server's sources, read once through libpulse, as the
// device report's plain device values.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include <pulse/introspect.h>

#include "device_report.h"

namespace tavrel::input_list::pulse {

// A source as a device of the report: its persistent name as the uid, its description as the
// name ("" when either is missing), its channel count. Nothing for the monitor of an output,
// which records what the machine plays, and nothing for a source without channels.
std::optional<InputDevice> inputDeviceOf(const pa_source_info& source);

// How long the whole exchange with the server may take before the machine counts as having none.
inline constexpr std::chrono::milliseconds kQueryTimeout{500};

// Connects to the user's sound server (never starting one), lists its sources and disconnects:
// the inputs in the server's order. No server, a failed listing or a timeout give no devices; a
// timeout after the listing has begun drops what was listed, as half a list is no answer.
std::vector<InputDevice> querySources(std::chrono::milliseconds timeout = kQueryTimeout);

}  // namespace tavrel::input_list::pulse
