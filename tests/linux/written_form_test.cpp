// The written form of transcripts: each row is a decoder's words and what the host receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "written_form.h"

namespace tavrel::transcriber::linux_backend {
namespace {

struct Case {
  const char* words;
  const char* written;
};

void expectRows(const std::vector<Case>& rows) {
  for (const Case& row : rows) {
    EXPECT_EQ(writtenForm(row.words), row.written) << "words: \"" << row.words << "\"";
  }
}

TEST(WrittenFormTest, CardinalsBecomeDigits) {
  expectRows({
      {"go to cue twelve", "go to cue 12"},
      {"channel seven at eighty", "channel 7 at 80"},
      {"record cue twenty five", "record cue 25"},
      {"cue forty", "cue 40"},
      {"channel two hundred and twelve at fifty", "channel 212 at 50"},
      {"channel two hundred twelve", "channel 212"},
      {"channel one hundred and four at seventy", "channel 104 at 70"},
      {"go to cue two hundred", "go to cue 200"},
      {"channel a hundred", "channel 100"},
      {"channel a hundred and five", "channel 105"},
      {"cue twelve hundred", "cue 1200"},
      {"cue twenty five hundred", "cue 2500"},
      {"cue one thousand", "cue 1000"},
      {"cue a thousand", "cue 1000"},
      {"cue two thousand and five", "cue 2005"},
      {"cue one thousand two hundred and thirty four", "cue 1234"},
      {"take channels three and five to zero", "take channels 3 and 5 to 0"},
      {"channel one at nought", "channel 1 at 0"},
      {"at hundred percent", "at 100%"},
  });
}

// A digit with a number from ten to ninety nine after it is one number, as operators read
// channel and cue numbers; single digits next to each other are not.
TEST(WrittenFormTest, DigitsSideBySide) {
  expectRows({
      {"channel one twenty five at full", "channel 125 at full"},
      {"channel two fifty", "channel 250"},
      {"channel one twelve", "channel 112"},
      // A level has no three digits: here "at" went unheard.
      {"channel one ten percent", "channel 1 10%"},
      {"channel one ten per cent", "channel 1 10%"},
      {"cue one twenty point five", "cue 120.5"},
      // Not a three-digit number: the second number has a scale of its own.
      {"channel one twenty five hundred", "channel 1 2500"},
      {"channel one two three", "channel 1 2 3"},
      {"at five zero", "at 5 0"},
      {"channel twelve fifty", "channel 12 50"},
      {"channel twenty one twelve", "channel 21 12"},
      {"one oh five", "105"},
      {"channel one oh five at full", "channel 105 at full"},
      {"cue two oh oh five", "cue 2005"},
      {"cue one oh five point five", "cue 105.5"},
  });
}

TEST(WrittenFormTest, AndJoinsOnlyInsideACardinal) {
  expectRows({
      {"one and five", "1 and 5"},
      {"channels one and five at fifty percent", "channels 1 and 5 at 50%"},
      {"channel eight and channel ten at seventy", "channel 8 and channel 10 at 70"},
      {"channel two hundred and channel four", "channel 200 and channel 4"},
      {"twenty and five", "20 and 5"},
      {"cue five time two and a half", "cue 5 time 2 and a half"},
      {"hundred and", "100 and"},
  });
}

TEST(WrittenFormTest, Decimals) {
  expectRows({
      {"cue fourteen point five", "cue 14.5"},
      {"cue fourteen point five go", "cue 14.5 go"},
      {"cue twenty three point five", "cue 23.5"},
      {"time point five", "time 0.5"},
      {"point five", "0.5"},
      {"time nought point five", "time 0.5"},
      {"time zero point five", "time 0.5"},
      {"cue nine time two point two five", "cue 9 time 2.25"},
      {"time two point oh five", "time 2.05"},
      {"cue two hundred point five", "cue 200.5"},
      // "point" with no digit after it is the word.
      {"point the spots at the lectern", "point the spots at the lectern"},
      {"cue twelve point", "cue 12 point"},
      {"cue twelve point go", "cue 12 point go"},
      {"point", "point"},
      // Only single digits follow the point.
      {"cue one point twenty", "cue 1 point 20"},
  });
}

TEST(WrittenFormTest, Percent) {
  expectRows({
      {"channel five at fifty percent", "channel 5 at 50%"},
      {"channel five at fifty per cent", "channel 5 at 50%"},
      {"channels one through six to seventy five percent", "channels 1 through 6 to 75%"},
      {"master at one hundred percent", "master at 100%"},
      {"plus ten percent", "plus 10%"},
      {"at twelve point five percent", "at 12.5%"},
      {"at point five percent", "at 0.5%"},
      {"at zero percent", "at 0%"},
      // No number before it: the word stays.
      {"percent", "percent"},
      {"at percent", "at percent"},
      {"full percent", "full percent"},
      {"fifty percent percent", "50% percent"},
      {"per cent", "per cent"},
  });
}

TEST(WrittenFormTest, WordsThatAreNoNumber) {
  expectRows({
      {"", ""},
      {"go", "go"},
      {"group two at half", "group 2 at half"},
      {"house lights to half", "house lights to half"},
      {"half a", "half a"},
      {"channels one through nine except four at half", "channels 1 through 9 except 4 at half"},
      {"oh go to cue five", "oh go to cue 5"},
      {"channel nine oh", "channel 9 oh"},
      {"oh", "oh"},
      {"a", "a"},
      {"take a cue", "take a cue"},
      {"up a bit", "up a bit"},
      {"blackout", "blackout"},
      {"back one cue", "back 1 cue"},
      // A lone "one" is the number, except as a pronoun.
      {"one", "1"},
      {"channel one", "channel 1"},
      {"one at full", "1 at full"},
      {"that one", "that one"},
      {"the next one at full", "the next one at full"},
      {"that one hundred", "that 100"},
      {"no one", "no one"},
  });
}

TEST(WrittenFormTest, NumbersAtTheEdgesAndSpacing) {
  expectRows({
      {"twelve at full", "12 at full"},
      {"five", "5"},
      {"zero", "0"},
      {"channel one thru five at full", "channel 1 thru 5 at full"},
      {"channel seven", "channel 7"},
      {"  go   to\tcue  twelve ", "go to cue 12"},
      // Words it does not know pass through as they are.
      {"let's have pizza", "let's have pizza"},
  });
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
