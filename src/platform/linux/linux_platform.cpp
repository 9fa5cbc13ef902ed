#include "linux_platform.h"

#include <new>
#include <utility>

#include "pulse_capture.h"

namespace tavrel::transcriber::linux_backend {
namespace {

class SphinxUtteranceDecoder final : public UtteranceDecoder {
 public:
  explicit SphinxUtteranceDecoder(std::unique_ptr<SphinxDecoder> decoder)
      : decoder_(std::move(decoder)) {}
  bool startUtterance() override { return decoder_->startUtterance(); }
  bool processRaw(const std::int16_t* samples, std::size_t count) override {
    return decoder_->processRaw(samples, count);
  }
  std::string hypothesis() override { return decoder_->hypothesis(); }
  bool endUtterance() override { return decoder_->endUtterance(); }
  bool failed() const override { return decoder_->failed(); }
  bool modelsDamaged() const override { return decoder_->modelsDamaged(); }

 private:
  std::unique_ptr<SphinxDecoder> decoder_;
};

}  // namespace

DecoderLoader sphinxDecoderLoader(SphinxModelPaths paths) {
  return [paths = std::move(paths)](std::string*) -> std::unique_ptr<UtteranceDecoder> {
    // Models that fail to load, or that differ from what the build recorded, leave the program
    // without a recogniser, as missing ones do: no description, so that the host reads that
    // recognition is unavailable. The decoder's own description names the file, for debugging.
    // Memory that ran out is no fault of the models: it is the loader's want of memory.
    std::string description;
    bool outOfMemory = false;
    std::unique_ptr<SphinxDecoder> decoder =
        SphinxDecoder::create(paths, &description, {}, &outOfMemory);
    if (outOfMemory) throw std::bad_alloc();
    if (!decoder) return nullptr;
    return std::make_unique<SphinxUtteranceDecoder>(std::move(decoder));
  };
}

DecoderLoader automaticDecoderLoader(NeuralModelPaths neural, SphinxModelPaths sphinx) {
  return [neuralLoader = neuralDecoderLoader(neural), neural,
          sphinxLoader = sphinxDecoderLoader(std::move(sphinx))](
             std::string* error) -> std::unique_ptr<UtteranceDecoder> {
    if (neuralModelFilesPresent(neural)) {
      // A neural model that fails its check leaves no description: the lighting model's engine
      // serves instead, with no word of it to the host. So it does when the neural model's
      // hundreds of megabytes cannot be had (a tight address-space limit): the lighting model
      // needs a fraction of them, and runs out of memory in turn only when even that is short.
      try {
        if (std::unique_ptr<UtteranceDecoder> decoder = neuralLoader(error)) return decoder;
      } catch (const std::bad_alloc&) {
      }
      if (error) error->clear();
    }
    return sphinxLoader(error);
  };
}

bool anyModelFilesReadable(const NeuralModelPaths& neural, const SphinxModelPaths& sphinx) {
  return neuralModelFilesPresent(neural) || modelFilesReadable(sphinx);
}

LinuxPlatform::LinuxPlatform(const NeuralModelPaths& neural, const SphinxModelPaths& sphinx)
    : audio_(makePulseAudioFramework()),
      speech_([neural, sphinx] { return anyModelFilesReadable(neural, sphinx); },
              automaticDecoderLoader(neural, sphinx)),
      platform_{mainLoop_, backgroundQueue_, clock_, system_, permissions_, *audio_, speech_} {}

}  // namespace tavrel::transcriber::linux_backend
