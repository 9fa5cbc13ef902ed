#include "general_facilities.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace tavrel::transcriber::linux_backend {

void DetachedThreadQueue::async(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

double SteadyClock::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

platform::OperatingSystemVersion LinuxSystem::operatingSystemVersion() {
  return {};
}

void LinuxSystem::exitProcess(int status) {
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

}  // namespace tavrel::transcriber::linux_backend
