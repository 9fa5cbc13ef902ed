// audio-input-list on Linux: the sound server's recording sources as the device report.
#include "device_report.h"
#include "pulse_source_list.h"
#include "standard_error.h"

int main() {
  tavrel::linux_backend::fillClosedStandardInputAndOutput();
  tavrel::linux_backend::sendStandardErrorNowhere();
  return tavrel::input_list::reportToStandardOutput(
      [] { return tavrel::input_list::pulse::querySources(); });
}
