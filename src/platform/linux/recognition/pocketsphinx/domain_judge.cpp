#include "domain_judge.h"

namespace tavrel::transcriber::linux_backend {

DomainVerdict judgeDomain(const DomainScores& scores, const DomainJudgeTuning& tuning) {
  if (scores.frames <= 0) return DomainVerdict::kLighting;
  if (tuning.framesPerPhoneFrom > 0.0 && scores.lightingPhones > 0 &&
      scores.speechFrames >= tuning.framesPerPhoneFrom * scores.lightingPhones) {
    return scores.general ? DomainVerdict::kGeneral : DomainVerdict::kAskGeneral;
  }
  if (scores.posterior >= tuning.posteriorFrom) return DomainVerdict::kLighting;
  if (!scores.phoneLoop) return DomainVerdict::kAskPhoneLoop;
  const double frames = scores.frames;
  const double belowPhones = (*scores.phoneLoop - scores.lighting) / frames;
  if (belowPhones <= tuning.phoneLoopMargin) return DomainVerdict::kLighting;
  if (!scores.general) return DomainVerdict::kAskGeneral;
  const double generalAbove = (*scores.general - scores.lighting) / frames;
  return generalAbove >= tuning.generalMargin ? DomainVerdict::kGeneral : DomainVerdict::kLighting;
}

}  // namespace tavrel::transcriber::linux_backend
