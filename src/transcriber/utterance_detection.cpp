// End-of-utterance detection: the voice mark posted from the audio tap and the completion poll
// that turns marks into the end of listening.
#include "messages.h"
#include "speech_session.h"
#include "voice_level.h"

namespace tavrel::transcriber {

platform::TapBlock SpeechSession::makeTapBlock(
    std::shared_ptr<platform::AudioConverter> converter) {
  // The tap keeps the request it appends to and its own converter, so it never reads a session
  // field from the audio thread. A quiet buffer costs a weak-reference lock, its conversion into
  // the converter's own buffers and one pass over the samples: no lock, no allocation. Only a
  // loud buffer allocates, for the one post of its voice mark. The voice check reads the buffer
  // as captured, before conversion.
  return [weak = weak_from_this(), tapRequest = request, converter = std::move(converter),
          mainLoop = &platform_.mainLoop](const platform::PcmBuffer& buffer) {
    std::shared_ptr<SpeechSession> self = weak.lock();
    if (!self) return;
    if (!converter) {
      tapRequest->appendAudioPCMBuffer(buffer);
    } else if (const platform::PcmBuffer* converted = converter->convert(buffer)) {
      tapRequest->appendAudioPCMBuffer(*converted);
    }
    if (bufferIsVoice(buffer)) {
      mainLoop->async([self = std::move(self)] { self->markVoice(); });
    }
  };
}

void SpeechSession::markVoice() {
  heardVoice = true;
  lastVoiceAt = platform_.clock.now();
}

void SpeechSession::checkForCompletion() {
  if (audioEnded) return;
  const double now = platform_.clock.now();
  if (heardVoice && now - lastVoiceAt > kTrailingSilence) {
    endAudio();
    return;
  }
  if (now - startedAt > kListeningLimit) {
    if (heardVoice) {
      endAudio();
    } else {
      emitError(messages::kNoSpeechDetected);
      finish();
    }
  }
}

}  // namespace tavrel::transcriber
