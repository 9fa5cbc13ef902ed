// The Linux platform of speech-transcriber: our main loop, libpulse capture and the offline
// recogniser with the lighting model, put together behind the core's interfaces.
#pragma once

#include <memory>

#include "general_facilities.h"
#include "main_loop.h"
#include "offline_recognizer.h"
#include "platform.h"
#include "pocketsphinx/decoder.h"

namespace tavrel::transcriber::linux_backend {

// The decoder loader over the installed models: a pocketsphinx decoder with our lighting model.
DecoderLoader sphinxDecoderLoader(SphinxModelPaths paths);

class LinuxPlatform {
 public:
  // Finds the models next to the running executable; nothing is connected or loaded yet.
  LinuxPlatform() : LinuxPlatform(installedSphinxModelPaths()) {}
  explicit LinuxPlatform(const SphinxModelPaths& models);

  platform::Platform& platform() { return platform_; }
  EventLoop& mainLoop() { return mainLoop_; }

 private:
  EventLoop mainLoop_;
  DetachedThreadQueue backgroundQueue_;
  SteadyClock clock_;
  LinuxSystem system_;
  GrantedPermissions permissions_{mainLoop_};
  std::unique_ptr<platform::AudioFramework> audio_;
  OfflineSpeechFramework speech_;
  platform::Platform platform_;
};

}  // namespace tavrel::transcriber::linux_backend
