// audio-input-list on macOS: CoreAudio's devices with input channels, as the device report on
// standard output.
#include "core_audio_property_layer.h"
#include "device_report.h"

int main() {
  return tavrel::input_list::reportToStandardOutput(
      [] { return tavrel::input_list::core_audio::collectInputDevices(); });
}
