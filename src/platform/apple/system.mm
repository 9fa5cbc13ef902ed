#include "system.h"

#import <Foundation/Foundation.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

NS_ASSUME_NONNULL_BEGIN

namespace tavrel::transcriber::apple {

double SteadyClock::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

platform::OperatingSystemVersion NativeSystem::operatingSystemVersion() {
  const NSOperatingSystemVersion version = NSProcessInfo.processInfo.operatingSystemVersion;
  return {version.majorVersion, version.minorVersion, version.patchVersion};
}

// Ends the process without running exit handlers or static destructors: the stop watcher may
// still be blocked reading standard input with its stream locked, and platform threads may still
// deliver answers, so nothing is torn down underneath them. The events themselves were written
// straight to the descriptor; the flush covers anything a stream still holds.
void NativeSystem::exitProcess(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace tavrel::transcriber::apple

NS_ASSUME_NONNULL_END
