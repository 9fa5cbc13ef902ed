#include "system.h"

#import <Foundation/Foundation.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace transcriber::apple {

double SteadyClock::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

platform::OperatingSystemVersion NativeSystem::operatingSystemVersion() {
  const NSOperatingSystemVersion version = NSProcessInfo.processInfo.operatingSystemVersion;
  return {version.majorVersion, version.minorVersion, version.patchVersion};
}

void NativeSystem::exitProcess(int status) {
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace transcriber::apple
