// Whether an utterance is a lighting instruction at all, judged from the scores of the searches
// that heard it. Plain arithmetic, without the library.
//
// The lighting search can only answer in lighting words, so ordinary speech comes out of it as an
// instruction of sorts ("hello can you hear me" as "go to cue eight"). Three tests, each dearer
// than the one before and asked for only when the one before leaves a doubt:
// 0. the lighting words' length: a few words over a long stretch of speech are no reading of it;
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
  int speechFrames = 0;    // of the frames, those the voice detector took for speech
  int lightingPhones = 0;  // in the lighting words' pronunciations
};

// Chosen on the development instructions and the development list of ordinary sentences, in
// espeak-ng's four voices and festival's three: with the three scores' thresholds, 6 of 350
// ordinary utterances of the list's first 50 sentences came out as a sentence of the lighting
// grammar (23 without the check), and the phone loop ran for four in five instructions. Over the
// whole list of 164 sentences (1148 utterances) they let 54 through (130 without the check), at a
// cost of 16.5% -> 17.9% in the instructions' word error rate in espeak-ng's voices (festival's
// unchanged). The length test below took that to 47 at no cost in either. The three scores
// overlap too much in espeak-ng's voices for more: a general margin low enough for 1 in 50 (23)
// raised that word error rate to 19.7%; the acoustic scores alone, without the language models'
// part, separated worse than the path scores.
struct DomainJudgeTuning {
  // A posterior at least this: a lighting instruction (about 13% in probability).
  int posteriorFrom = -20000;
  // The lighting path at most this much per frame below the phone loop: a lighting instruction.
  double phoneLoopMargin = 6.0;
  // The general path at least this much per frame above the lighting one: ordinary speech.
  double generalMargin = 0.0;
  // Speech frames per phone of the lighting words from this many on: the lighting words are far
  // too short a reading of the speech ("release" for "i am running late"), whatever the scores
  // say, and the general model's words are given. 0: never. The development instructions reach
  // 8.7 per phone in the median and 12.9 at the 99th percentile, 16.8 at most (ordinary sentences
  // heard as instructions: 10 in the median, a tenth of them from 14.5 on): at 16, 2 of 1066
  // instructions, both already wrong, lose their words; at 14, 4 more, for 5 fewer ordinary
  // utterances, which leaves too little room for slower speakers than the synthetic ones.
  double framesPerPhoneFrom = 16.0;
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
