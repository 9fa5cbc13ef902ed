// The small facilities of the Linux backend: the background worker, the clock, the system and the
// permission prompts that Linux does not have.
#pragma once

#include <functional>

#include "platform.h"

namespace tavrel::transcriber::linux_backend {

// Runs each work item on a detached thread of its own. The one user is the stop watcher, which
// blocks on standard input for the whole run; nothing waits for it, and the process ends around it.
class DetachedThreadQueue final : public platform::BackgroundQueue {
 public:
  void async(std::function<void()> work) override;
};

class SteadyClock final : public platform::Clock {
 public:
  double now() override;
};

class LinuxSystem final : public platform::System {
 public:
  // 0.0.0: the version names a macOS release to the core (its only use is the check for macOS
  // 13), and no Linux version is one.
  platform::OperatingSystemVersion operatingSystemVersion() override;
  // Flushes standard output and ends the process at once, without running static destructors or
  // exit handlers: the capture, recogniser and stop-watcher threads are still alive, and tearing
  // the statics down under them would race with them.
  [[noreturn]] void exitProcess(int status) override;
};

// Linux asks no one for microphone or speech permission: both answers are "authorised". The speech
// answer is still delivered later, through the main queue, as the core expects of a prompt.
class GrantedPermissions final : public platform::Permissions {
 public:
  explicit GrantedPermissions(platform::MainLoop& mainLoop) : mainLoop_(mainLoop) {}

  void requestSpeechRecognitionAuthorization(
      std::function<void(platform::SpeechAuthorizationStatus)> handler) override;
  platform::CaptureAuthorizationStatus microphoneAuthorizationStatus() override;
  void requestMicrophoneAccess(std::function<void(bool granted)> handler) override;

 private:
  platform::MainLoop& mainLoop_;
};

}  // namespace tavrel::transcriber::linux_backend
