// The neural model's text as spoken words: each row is what the model writes, the spoken words
// the decoder gives, and what the host then reads through the written form.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "whisper/lighting_choice.h"
#include "whisper/spoken_words.h"
#include "written_form.h"

namespace tavrel::transcriber::linux_backend {
namespace {

struct Case {
  const char* text;
  const char* spoken;
  const char* written;
};

void expectRows(const std::vector<Case>& rows) {
  for (const Case& row : rows) {
    const std::string spoken = spokenWords(row.text);
    EXPECT_EQ(spoken, row.spoken) << "text: \"" << row.text << "\"";
    EXPECT_EQ(writtenForm(spoken), row.written) << "text: \"" << row.text << "\"";
  }
}

TEST(NeuralSpokenWordsTest, NumbersBecomeWordsThatReadBackAsTheSameNumbers) {
  expectRows({
      {"Channel 3 at full.", "channel three at full", "channel 3 at full"},
      {"Channels 10 through 20 at 40%.", "channels ten through twenty at forty percent",
       "channels 10 through 20 at 40%"},
      {"Channel 113 at 50", "channel one hundred and thirteen at fifty", "channel 113 at 50"},
      {"Channel 100 and 13", "channel one hundred and thirteen", "channel 113"},
      {"Channel 200 and 5 at 10%", "channel two hundred and five at ten percent",
       "channel 205 at 10%"},
      {"Cue 14.5", "cue fourteen point five", "cue 14.5"},
      {"Fade time 0.5", "fade time point five", "fade time 0.5"},
      {"Time .5", "time point five", "time 0.5"},
      {"Cue 2.25", "cue two point two five", "cue 2.25"},
      {"Cue 2.05", "cue two point zero five", "cue 2.05"},
      {"Cue 1,000", "cue one thousand", "cue 1000"},
      {"Cue 1205", "cue one thousand two hundred and five", "cue 1205"},
      {"Cue 2005", "cue two thousand and five", "cue 2005"},
      {"Channel 125", "channel one hundred and twenty five", "channel 125"},
      {"Channel 0", "channel zero", "channel 0"},
      {"Channels 1, 2, 9", "channels one two nine", "channels 1 2 9"},
      {"Channels 1 and 5", "channels one and five", "channels 1 and 5"},
      // "and" after a hundred joins only a number that follows it.
      {"Channel 300 and cue 5", "channel three hundred and cue five", "channel 300 and cue 5"},
      {"Channels 10-20 at 40 %", "channels ten through twenty at forty percent",
       "channels 10 through 20 at 40%"},
      {"The 3rd cue", "the third cue", "the third cue"},
      {"Channel 3.4.", "channel three point four", "channel 3.4"},
      {"Channel 90 at 10% percent", "channel ninety at ten percent", "channel 90 at 10%"},
  });
}

TEST(NeuralSpokenWordsTest, PunctuationGoesAndLettersAreLowered) {
  expectRows({
      {" Go to cue 7.", "go to cue seven", "go to cue 7"},
      {"Record cue 12!", "record cue twelve", "record cue 12"},
      {"\"Blackout?\"", "blackout", "blackout"},
      {"Don't do that; (please)", "don't do that please", "don't do that please"},
      {"Follow-spot one: out", "follow spot one out", "follow spot 1 out"},
      {"Front wash, red & blue\u2026", "front wash red and blue", "front wash red and blue"},
      {"It\u2019s \u201cfine\u201d", "it's fine", "it's fine"},
      {"", "", ""},
      {" . ", "", ""},
  });
}

TEST(NeuralSpokenWordsTest, OneSpellingForEachWord) {
  expectRows({
      {"Go to Q7.", "go to cue seven", "go to cue 7"},
      {"Go to Q 7", "go to cue seven", "go to cue 7"},
      {"Record queue 12", "record cue twelve", "record cue 12"},
      {"Sub13 at full", "sub thirteen at full", "sub 13 at full"},
      {"Movers to downstage center", "movers to downstage centre", "movers to downstage centre"},
      {"Color 5", "colour five", "colour 5"},
      {"Gray", "grey", "grey"},
      {"Channels 1 thru 9", "channels one through nine", "channels 1 through 9"},
      {"Goto cue 3", "go to cue three", "go to cue 3"},
      {"OK", "okay", "okay"},
      {"Alright", "all right", "all right"},
      {"Channel 7 at 80 per cent", "channel seven at eighty percent", "channel 7 at 80%"},
      {"Back light at full", "backlight at full", "backlight at full"},
      {"Side-lights out", "sidelights out", "sidelights out"},
      {"Black out", "blackout", "blackout"},
      {"Stand by cue 4", "standby cue four", "standby cue 4"},
      {"Grand master at half", "grandmaster at half", "grandmaster at half"},
      {"One o five", "one oh five", "105"},
  });
}

// Every other spelling that the lighting model's spelling list names comes out as its chosen
// one, so that both engines write each word one way.
TEST(NeuralSpokenWordsTest, FollowsTheLightingModelsSpellingList) {
  std::ifstream in(TAVREL_SPELLINGS_MAP);
  ASSERT_TRUE(in) << TAVREL_SPELLINGS_MAP;
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const std::string chosen = line.substr(0, colon);
    std::string others = line.substr(colon + 1);
    for (std::size_t start = 0; start < others.size();) {
      const std::size_t end = std::min(others.find('|', start), others.size());
      std::string other = others.substr(start, end - start);
      other.erase(0, other.find_first_not_of(' '));
      other.erase(other.find_last_not_of(' ') + 1);
      EXPECT_EQ(spokenWords(other), chosen) << "spelling: \"" << other << "\"";
      ++checked;
      start = end + 1;
    }
  }
  EXPECT_GT(checked, 20);
}

TEST(NeuralSpokenWordsTest, ALoopIsCutAtItsFirstRepeat) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"channel three point four channel three point four channel three",
       "channel three point four"},
      {"go to cue seven cue seven cue seven", "go to cue seven"},
      {"sidelight sidelight sidelight", "sidelight"},
      // Two of one word in a row is speech, not a loop.
      {"channels one one and two", "channels one one and two"},
      {"channel three at full", "channel three at full"},
      {"", ""},
  };
  for (const auto& [words, cut] : rows) EXPECT_EQ(cutRepeat(words), cut) << words;
}

// The variants the lighting grammar may prefer: one word changed at a time, capitals and
// punctuation kept; words that no mishearing names give none.
TEST(NeuralLightingChoiceTest, VariantsChangeOneWordAtATime) {
  EXPECT_EQ(lightingVariants(" Channel 6 and 9 at full."),
            (std::vector<std::string>{" Channels 6 and 9 at full."}));
  EXPECT_EQ(lightingVariants("Ring channels 5 and 7 up to 90."),
            (std::vector<std::string>{"Bring channels 5 and 7 up to 90.",
                                      "Ring channel 5 and 7 up to 90."}));
  EXPECT_EQ(lightingVariants("Channels 1 through 9 except for at half"),
            (std::vector<std::string>{"Channel 1 through 9 except for at half",
                                      "Channels 1 through 9 except four at half"}));
  // "ring" only as the first word.
  EXPECT_EQ(lightingVariants("the ring"), std::vector<std::string>{});
  EXPECT_EQ(lightingVariants("What time is it?"), std::vector<std::string>{});
  EXPECT_EQ(lightingVariants(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
