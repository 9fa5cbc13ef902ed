// One utterance of the word error rate tool, to decode and what came of it; and its line of the
// domain check's scores (--scores).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "pocketsphinx/domain_check.h"

namespace tavrel::transcriber::linux_backend::wer {

struct Job {
  std::size_t condition = 0;
  std::size_t line = 0;
  std::size_t voice = 0;
  std::size_t speed = 0;
  std::string hypothesis;
  std::size_t errors = 0;
  std::size_t words = 0;
  bool exact = false;     // every word right
  bool accepted = false;  // --unrelated: the lighting grammar accepts the transcript
  std::string scores;     // --scores: the utterance's line, without its line feed
  bool ok = false;
  double cpuSeconds = 0.0;
  double audioSeconds = 0.0;
  // In endUtterance: what the end of the audio still waits for, in CPU seconds of the decoding
  // thread (pocketsphinx), or on the clock (the neural decoder, whose passes have threads of
  // their own).
  double endCpuSeconds = 0.0;
};

// The columns of --scores. "reviewed" is whether the check weighed the final words (the final pass
// heard lighting words that the grammar accepts); the scores are the check's, 0 where a search
// did not decode; the errors are of the lighting and of the general words against the line, and
// "accepted" whether the grammar accepts each (both of the transcript where nothing was weighed).
inline constexpr const char* kScoresHeading =
    "engine\tvoice\tspeed\tline\tkind\treference\thypothesis\treviewed\tlighting_words\t"
    "general_words\tframes\tspeech_frames\tlighting_phones\tlighting\tposterior\tphone_loop\t"
    "general\treference_words\tlighting_errors\tgeneral_errors\tlighting_accepted\t"
    "general_accepted";
// The utterance's line of scores, without its line feed.
std::string scoresLine(const SphinxDomainCheck::Review& review, const Job& job,
                       const std::vector<std::string>& reference,
                       const std::function<bool(const std::string&)>& accepts);

}  // namespace tavrel::transcriber::linux_backend::wer
