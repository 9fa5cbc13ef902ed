// The clock and process facilities of the macOS backend.
#pragma once

#include "platform.h"

namespace tavrel::transcriber::apple {

// Seconds on the C++ steady clock, which is monotonic by definition.
class SteadyClock final : public platform::Clock {
 public:
  double now() override;
};

class NativeSystem final : public platform::System {
 public:
  platform::OperatingSystemVersion operatingSystemVersion() override;
  [[noreturn]] void exitProcess(int status) override;
};

}  // namespace tavrel::transcriber::apple
