// Every piece of the macOS backend, owned in one place for the life of the process.
#pragma once

#include "audio_framework.h"
#include "main_loop.h"
#include "permissions.h"
#include "platform.h"
#include "speech_framework.h"
#include "system.h"

namespace tavrel::transcriber::apple {

struct ApplePlatform {
  RunLoopMainLoop mainLoop;
  GlobalBackgroundQueue backgroundQueue;
  SteadyClock clock;
  NativeSystem system;
  NativePermissions permissions;
  NativeAudioFramework audio;
  NativeSpeechFramework speech;

  platform::Platform view() {
    return {mainLoop, backgroundQueue, clock, system, permissions, audio, speech};
  }
};

}  // namespace tavrel::transcriber::apple
