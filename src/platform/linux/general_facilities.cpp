#include "general_facilities.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace transcriber::linux_backend {

void DetachedThreadQueue::async(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

double SteadyClock::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

platform::OperatingSystemVersion parseKernelRelease(std::string_view release) {
  long parts[3] = {0, 0, 0};
  const char* at = release.data();
  const char* const end = release.data() + release.size();
  for (long& part : parts) {
    const auto [next, error] = std::from_chars(at, end, part);
    if (error != std::errc{}) {
      part = 0;
      break;
    }
    at = next;
    if (at == end || *at != '.') break;
    ++at;
  }
  return {parts[0], parts[1], parts[2]};
}

platform::OperatingSystemVersion LinuxSystem::operatingSystemVersion() {
  utsname name{};
  if (uname(&name) != 0) return {};
  return parseKernelRelease(name.release);
}

void LinuxSystem::exitProcess(int status) {
  // _exit does not write out stdio buffers, so output still held there would be lost without this
  // flush.
  std::fflush(stdout);
  _exit(status);
}

void GrantedPermissions::requestSpeechRecognitionAuthorization(
    std::function<void(platform::SpeechAuthorizationStatus)> handler) {
  mainLoop_.async([handler = std::move(handler)] { handler(platform::kSpeechAuthorized); });
}

platform::CaptureAuthorizationStatus GrantedPermissions::microphoneAuthorizationStatus() {
  return platform::kCaptureAuthorized;
}

void GrantedPermissions::requestMicrophoneAccess(std::function<void(bool granted)> handler) {
  mainLoop_.async([handler = std::move(handler)] { handler(true); });
}

}  // namespace transcriber::linux_backend
