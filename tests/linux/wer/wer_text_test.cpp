// The scorer's reading of transcripts: in words or in their written form, numbers count alike;
// every other spelling counts as it is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wer/wer_text.h"

namespace tavrel::wer_text {
namespace {

using Words = std::vector<std::string>;

// Each row runs the whole path, so a change in writtenForm can break it as well as one in the
// tokeniser. "channel one oh five" first becomes 105 and is then read as "one hundred five", while
// "0105" keeps its leading zero and is read digit by digit, as is the eight-digit cue number.
TEST(WerTextTest, ReadsTranscriptsAsWords) {
  struct Case {
    const char* text;
    Words words;
  };
  const std::vector<Case> cases = {
      {"Go to cue 12", {"go", "to", "cue", "twelve"}},
      {"go to cue twelve", {"go", "to", "cue", "twelve"}},
      {"channel 7 at 80%", {"channel", "seven", "at", "eighty", "percent"}},
      {"channel seven at eighty percent", {"channel", "seven", "at", "eighty", "percent"}},
      {"channel 7 at 80 %", {"channel", "seven", "at", "eighty", "percent"}},
      {"at 50percent", {"at", "fifty", "percent"}},
      {"cue 14.5", {"cue", "fourteen", "point", "five"}},
      {"cue fourteen point five", {"cue", "fourteen", "point", "five"}},
      {"time .5", {"time", "zero", "point", "five"}},
      {"time point five", {"time", "zero", "point", "five"}},
      {"time nought point five", {"time", "zero", "point", "five"}},
      {"time 2.25", {"time", "two", "point", "two", "five"}},
      {"channel 212", {"channel", "two", "hundred", "twelve"}},
      {"channel two hundred and twelve", {"channel", "two", "hundred", "twelve"}},
      {"channel one oh five", {"channel", "one", "hundred", "five"}},
      {"cue 1000", {"cue", "one", "thousand"}},
      {"cue 0105", {"cue", "zero", "one", "zero", "five"}},
      {"cue 12345678", {"cue", "one", "two", "three", "four", "five", "six", "seven", "eight"}},
      {"channels 1 and 5 at 50%", {"channels", "one", "and", "five", "at", "fifty", "percent"}},
      // A full stop ends a sentence, not a number.
      {"Go to cue 12.", {"go", "to", "cue", "twelve"}},
      {"point the spots at the lectern", {"point", "the", "spots", "at", "the", "lectern"}},
      {"let's go", {"let's", "go"}},
      {"", {}},
      // No other spelling is forgiven.
      {"channels 1 thru 5", {"channels", "one", "thru", "five"}},
      {"channels 1 through 5", {"channels", "one", "through", "five"}},
      {"Color", {"color"}},
      {"goto", {"goto"}},
      {"back light", {"back", "light"}},
      {"backlight", {"backlight"}},
      {"per cent", {"per", "cent"}},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed text tells which row
  // failed, as they all share one source line.
  for (const Case& c : cases) {
    EXPECT_EQ(normalisedWords(c.text), c.words) << "text: \"" << c.text << "\"";
  }
}

// Checks normalisation and edit distance together. Rows with 0 errors differ only in how their
// numbers are written. "channel five at fifty" against "channel 5 and 50" costs 1, for "at"
// replaced by "and", because both numbers read the same. An empty side costs the length of the
// other: one insertion for "go", four deletions for "go to cue twelve".
TEST(WerTextTest, CountsWordErrorsBetweenTheTwoForms) {
  struct Case {
    const char* reference;
    const char* hypothesis;
    std::size_t errors;
  };
  const std::vector<Case> cases = {
      {"go to cue twelve", "go to cue 12", 0},
      {"channel two hundred and twelve at fifty percent", "channel 212 at 50%", 0},
      {"cue fourteen point five go", "cue 14.5 go", 0},
      {"go to cue twelve", "go to cue 13", 1},
      {"go to cue twelve", "go to cue", 1},
      {"channels one through five", "channels 1 thru 5", 1},
      {"channel five at fifty", "channel 5 and 50", 1},
      {"", "go", 1},
      {"go to cue twelve", "", 4},
  };
  // Both sides are normalised here, since wordErrors itself would count "twelve" and "12" as
  // different.
  for (const Case& c : cases) {
    EXPECT_EQ(wordErrors(normalisedWords(c.reference), normalisedWords(c.hypothesis)), c.errors)
        << c.reference << " | " << c.hypothesis;
  }
}

}  // namespace
}  // namespace tavrel::wer_text
