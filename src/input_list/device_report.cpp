#include "device_report.h"

#include <signal.h>
#include <stdio.h>

#include <nlohmann/json.hpp>

#include "write_all.h"

namespace tavrel::input_list {

std::string serialiseReport(const std::vector<InputDevice>& devices) {
  std::string text;
  try {
    nlohmann::json report = nlohmann::json::array();
    for (const InputDevice& device : devices) {
      // An object is a map of its three members; their order in the text is the map's own.
      nlohmann::json entry = nlohmann::json::object();
      entry["uid"] = device.uid;
      entry["name"] = device.name;
      entry["inputChannels"] = device.inputChannels;
      report.push_back(std::move(entry));
    }
    text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    // The detail of a failed serialisation is of no use to the reader of the report.
    text.clear();
  }
  return text.empty() ? std::string("[]") : text;
}

int writeDeviceReport(const DeviceCollector& collect, std::FILE* out) {
  std::vector<InputDevice> devices;
  try {
    devices = collect();
  } catch (...) {
    // Memory ran out while the report was being assembled: report no devices, as when the
    // device list cannot be read at all.
    devices.clear();
  }
  const std::string text = serialiseReport(devices);
  // Straight to the descriptor, whole: a host that reads late, through a pipe it left
  // non-blocking, still gets the report. A reader that has gone cannot be told.
  static_cast<void>(std::fflush(out));
  static_cast<void>(output::writeAll(::fileno(out), text));
  return 0;
}

int reportToStandardOutput(const DeviceCollector& collect) {
  ::signal(SIGPIPE, SIG_IGN);
  return writeDeviceReport(collect, stdout);
}

}  // namespace tavrel::input_list
