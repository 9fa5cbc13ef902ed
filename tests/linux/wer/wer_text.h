// Text normalisation and word-level edit distance for scoring transcripts.
#pragma once

#include <string>
#include <vector>

namespace tavrel::wer_text {

// Lower case; everything but letters, digits and apostrophes separates words; numbers written in
// digits become words as spoken ("125" -> "one hundred twenty five"); spellings that sound the
// same map to one form ("through" -> "thru", "color" -> "colour", "per cent" -> "percent",
// "backlight" -> "back light").
std::vector<std::string> normalisedWords(const std::string& text);

// Substitutions + deletions + insertions that turn `reference` into `hypothesis`.
std::size_t wordErrors(const std::vector<std::string>& reference,
                       const std::vector<std::string>& hypothesis);

}  // namespace tavrel::wer_text
