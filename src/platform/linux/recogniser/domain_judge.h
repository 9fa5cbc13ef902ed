// Whether an utterance is a lighting instruction at all, judged from the scores of the searches
// that heard it. Plain arithmetic, without the library.
//
// The lighting search can only answer in lighting words, so ordinary speech comes out of it as an
// instruction of sorts ("hello can you hear me" as "go to cue eight"). Three tests, each dearer
// than the one before and asked for only when the one before leaves a doubt:
// 1. the lighting path's posterior in its own lattice, which costs nothing: an instruction the
//    model knows well has few rivals;
// 2. a loop of phones, which fits any speech about as well as speech can be fitted: the lighting
//    path's score per frame not far below it means the lighting words did not have to force the
//    sound;
// 3. the general English model: when its path explains the sound better than the lighting one,
//    the utterance was ordinary speech, and the general words are given instead, as a recogniser
//    that is not limited to lighting gives the words it heard. The host's parser refuses those
//    as any sentence it cannot use.
#pragma once

#include <optional>

namespace tavrel::transcriber::linux_backend {

// Scores of one utterance. Path scores are in the library's scaled log units, the posterior in
// its log units; larger is more likely in both.
struct DomainScores {
  int frames = 0;  // 10 ms frames heard
  int lighting = 0;
  int posterior = 0;             // of the lighting path in its lattice; 0 is certain
  std::optional<int> phoneLoop;  // unset until decoded
  std::optional<int> general;
};

// Chosen on the development instructions and the development list of ordinary sentences, in
// espeak-ng's four voices and festival's three: with these, 6 of 350 ordinary utterances came out
// as a sentence of the lighting grammar (23 without the check), 2 of 400 instructions lost their
// words, and the phone loop ran for four in five instructions.
struct DomainJudgeTuning {
  // A posterior at least this: a lighting instruction (about 13% in probability).
  int posteriorFrom = -20000;
  // The lighting path at most this much per frame below the phone loop: a lighting instruction.
  double phoneLoopMargin = 6.0;
  // The general path at least this much per frame above the lighting one: ordinary speech.
  double generalMargin = 0.0;
};

enum class DomainVerdict {
  kLighting,      // the lighting words stand
  kAskPhoneLoop,  // the phone loop is to decode the utterance
  kAskGeneral,    // the general model is to decode the utterance
  kGeneral,       // the general model's words are given
};

// The verdict on the scores so far.
DomainVerdict judgeDomain(const DomainScores& scores, const DomainJudgeTuning& tuning);

}  // namespace tavrel::transcriber::linux_backend
