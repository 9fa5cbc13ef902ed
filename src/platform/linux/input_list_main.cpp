// audio-input-list on Linux: the sound server's recording sources as the device report.
#include "device_report.h"
#include "input_list_pulse_layer.h"

int main() {
  tavrel::input_list::pulse::PulseSourceLayer layer(tavrel::input_list::pulse::querySources());
  return tavrel::input_list::reportToStandardOutput(layer);
}
