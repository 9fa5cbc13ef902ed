// Text normalisation and word-level edit distance for scoring transcripts.
#pragma once

#include <string>
#include <vector>

namespace tavrel::wer_text {

// Lower case; everything but letters, digits and apostrophes separates words, but for a decimal
// point within a number and "%"; spoken numbers take the written form the host receives, and
// every number is then read back as words ("two hundred and twelve" and "212" -> "two hundred
// twelve", "14.5" -> "fourteen point five", "50%" -> "fifty percent"), so that transcripts in
// words and in the written form are scored alike. Every other word counts as it is spelled:
// "thru" is no "through", "color" no "colour".
std::vector<std::string> normalisedWords(const std::string& text);

// Substitutions + deletions + insertions that turn `reference` into `hypothesis`.
std::size_t wordErrors(const std::vector<std::string>& reference,
                       const std::vector<std::string>& hypothesis);

}  // namespace tavrel::wer_text
