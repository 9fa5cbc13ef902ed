#include "wer/wer_job.h"

#include <sstream>

#include "wer_text.h"

namespace tavrel::transcriber::linux_backend::wer {

std::string scoresLine(const SphinxDomainCheck::Review& review, const Job& job,
                       const std::vector<std::string>& reference,
                       const std::function<bool(const std::string&)>& accepts) {
  // The review is of the last final pass that weighed its words; a later pass whose words the
  // grammar refused gave the transcript without one.
  const bool reviewed =
      !review.lightingWords.empty() && review.scores.frames > 0 &&
      (job.hypothesis == review.lightingWords || job.hypothesis == review.generalWords);
  const std::string lightingWords = reviewed ? review.lightingWords : job.hypothesis;
  auto errorsOf = [&](const std::string& words) {
    return tavrel::wer_text::wordErrors(reference, tavrel::wer_text::normalisedWords(words));
  };
  const DomainScores& s = review.scores;
  std::ostringstream line;
  line << job.hypothesis << "\t" << (reviewed ? 1 : 0) << "\t" << lightingWords << "\t"
       << (reviewed ? review.generalWords : "") << "\t" << s.frames << "\t" << s.speechFrames
       << "\t" << s.lightingPhones << "\t" << s.lighting << "\t" << s.posterior << "\t"
       << s.phoneLoop.value_or(0) << "\t" << s.general.value_or(0) << "\t" << reference.size()
       << "\t" << errorsOf(lightingWords) << "\t"
       << (reviewed ? errorsOf(review.generalWords) : errorsOf(lightingWords)) << "\t"
       << (accepts(lightingWords) ? 1 : 0) << "\t"
       << (reviewed && accepts(review.generalWords) ? 1 : 0);
  return line.str();
}

}  // namespace tavrel::transcriber::linux_backend::wer
