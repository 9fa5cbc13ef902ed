// The written form of a transcript: the decoder's spoken words as a host reads them, with numbers
// in digits and "percent" as "%", the form of a formatted dictation transcript ("go to cue 12",
// "channel 7 at 80%", "cue 14.5"). Plain text in, plain text out; it knows nothing of the library.
//
// The rules, applied left to right, each number taking as many words as it can:
//
// - A cardinal becomes its digits: "twelve" 12, "twenty five" 25, "two hundred and twelve" 212,
//   "two hundred twelve" 212, "a hundred" 100, "twelve hundred" 1200, "one thousand" 1000,
//   "two thousand and five" 2005; "zero" and "nought" 0.
// - "and" belongs to a cardinal only right after its "hundred" or "thousand" and before the rest
//   of it ("two hundred and twelve"); between two numbers it stays a word: "one and five" is
//   "1 and 5", "two hundred and channel" is "200 and channel".
// - A digit followed by a number from ten to ninety nine is read as a three-digit number, as
//   operators say channels and cues: "one twenty five" 125, "two fifty" 250, "one twelve" 112;
//   not before "percent", as no level has three digits: "one ten percent" is "1 10%".
// - A run of single digits in which "oh" stands between digits is one number read digit by digit:
//   "one oh five" 105, "two oh oh five" 2005. Any other run of single digits is no one cardinal and
//   stays separate numbers: "one two three" is "1 2 3", "five zero" is "5 0". An "oh" that is not
//   between digits stays a word ("oh go", "nine oh").
// - "point" after a number, or with no number before it, followed by single digits (also "oh",
//   "zero", "nought") is a decimal point, each digit after it one decimal: "fourteen point five"
//   14.5, "point five" and "nought point five" 0.5, "two point two five" 2.25, "two point oh
//   five" 2.05. "point" with no digit after it stays a word ("point the spots", "twelve point").
// - "percent" (or "per cent") right after a number is "%" written onto it: "fifty percent" 50%;
//   "percent" with no number before it stays a word.
// - A lone "one" used as a pronoun stays a word: after "that", "this", "which", "each", "every",
//   "any", "no", "another", "the", "other", "next" or "last" ("that one", "the next one").
// - Everything else is left as it is, "half" and "and a half" included: "at half" stays "at half".
//
// Words are separated by single spaces in the result, whatever separated them before.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::transcriber::linux_backend {

std::string writtenForm(std::string_view words);

}  // namespace tavrel::transcriber::linux_backend
