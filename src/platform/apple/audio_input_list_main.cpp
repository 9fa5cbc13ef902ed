// audio-input-list on macOS: the device report over CoreAudio, written to standard output.
#include "core_audio_property_layer.h"
#include "device_report.h"

int main() {
  tavrel::input_list::CoreAudioPropertyLayer layer;
  return tavrel::input_list::reportToStandardOutput(layer);
}
