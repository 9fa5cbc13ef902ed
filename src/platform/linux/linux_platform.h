// The Linux platform of speech-transcriber: our main loop, libpulse capture and the offline
// recogniser (the neural engine, or pocketsphinx with the lighting model), put together behind the
// core's interfaces.
#pragma once

#include <memory>

#include "general_facilities.h"
#include "main_loop.h"
#include "offline_recognizer.h"
#include "platform.h"
#include "pocketsphinx/decoder.h"
#include "whisper/engine.h"

namespace tavrel::transcriber::linux_backend {

// The decoder loader over the installed models: a pocketsphinx decoder with our lighting model.
DecoderLoader sphinxDecoderLoader(SphinxModelPaths paths);

// The engine that serves, chosen without configuration: the neural engine when its model and
// manifest are there and the model passes its check as it loads; otherwise (also when memory for
// the neural model runs out), in the same load, pocketsphinx with the lighting model. Only whether
// the files are there is looked at before the load (neuralModelFilesPresent), so that "ready" never
// waits for the check.
DecoderLoader automaticDecoderLoader(NeuralModelPaths neural, SphinxModelPaths sphinx);
// Whether either engine has its files: recognisers exist only then.
bool anyModelFilesReadable(const NeuralModelPaths& neural, const SphinxModelPaths& sphinx);

class LinuxPlatform {
 public:
  // Finds the models next to the running executable; nothing is connected or loaded yet.
  LinuxPlatform() : LinuxPlatform(installedNeuralModelPaths(), installedSphinxModelPaths()) {}
  LinuxPlatform(const NeuralModelPaths& neural, const SphinxModelPaths& sphinx);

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
