// The built lighting model writes one spelling for each sound: its dictionary holds no word of a
// spelling the host never receives, and its language model holds no n-gram that joins two of its
// words into the open form of a closed compound ("back lights"), while every chosen spelling can
// be written and is seen as a whole.
#include <gtest/gtest.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path kShareDir = TAVREL_TEST_SHARE_DIR;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The words of the pronunciation dictionary, without the variant marks ("at(2)").
std::set<std::string> dictionaryWords() {
  std::ifstream in(kShareDir / "lighting.dict");
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) {
    const std::string word = line.substr(0, line.find_first_of(" \t("));
    if (!word.empty()) out.insert(word);
  }
  return out;
}

// The binary language model as the decoder reads it.
class LanguageModel {
 public:
  LanguageModel() {
    err_set_logfp(nullptr);
    logmath_t* lmath = logmath_init(1.0001, 0, 0);
    model_ = ngram_model_read(nullptr, (kShareDir / "lighting.lm.bin").c_str(), NGRAM_BIN, lmath);
    logmath_free(lmath);  // the model holds a reference of its own
  }
  ~LanguageModel() {
    if (model_ != nullptr) ngram_model_free(model_);
  }
  LanguageModel(const LanguageModel&) = delete;
  LanguageModel& operator=(const LanguageModel&) = delete;

  bool loaded() const { return model_ != nullptr; }

  bool knows(const std::string& word) const {
    const int32 wid = ngram_wid(model_, word.c_str());
    return wid != NGRAM_INVALID_WID && wid != ngram_unknown_wid(model_);
  }

  // Whether the model holds the whole n-gram of these words (not only a backoff to a shorter one).
  bool holds(const std::vector<std::string>& gram) const {
    for (const auto& w : gram) {
      if (!knows(w)) return false;
    }
    std::vector<int32> history;  // most recent word first
    for (auto it = gram.rbegin() + 1; it != gram.rend(); ++it) {
      history.push_back(ngram_wid(model_, it->c_str()));
    }
    int32 used = 0;
    ngram_ng_score(model_, ngram_wid(model_, gram.back().c_str()), history.data(),
                   static_cast<int32>(history.size()), &used);
    return used == static_cast<int32>(gram.size());
  }

 private:
  ngram_model_t* model_ = nullptr;
};

struct Spelling {
  const char* chosen;
  const char* other;
  // Words before the other spelling where it can only be that spelling: "up lights" is also an
  // ordinary phrase ("bring up lights one through six"), "the up lights" is not.
  const char* context = "";
};

// The spellings the host receives, and the ones it never does.
const Spelling kSpellings[] = {
    {"through", "thru"},
    {"go to", "goto"},
    {"colour", "color"},
    {"colours", "colors"},
    {"centre", "center"},
    {"grey", "gray"},
    {"okay", "ok"},
    {"percent", "per cent"},
    {"blackout", "black out"},
    {"backlight", "back light"},
    {"backlights", "back lights"},
    {"sidelight", "side light"},
    {"sidelights", "side lights"},
    {"toplight", "top light"},
    {"toplights", "top lights"},
    {"downlights", "down lights", "the"},
    {"uplights", "up lights", "the"},
    {"spotlights", "spot lights"},
    {"footlights", "foot lights"},
    {"standby", "stand by"},
    {"grandmaster", "grand master"},
    {"all right", "alright"},
    {"oh", "o"},
    {"cue", "que"},
};

TEST(ModelSpellings, OnlyTheChosenSpellingOfEachSound) {
  const std::set<std::string> dictionary = dictionaryWords();
  ASSERT_FALSE(dictionary.empty()) << "no dictionary in " << kShareDir;
  const LanguageModel lm;
  ASSERT_TRUE(lm.loaded()) << "no language model in " << kShareDir;

  for (const Spelling& s : kSpellings) {
    SCOPED_TRACE(std::string(s.other) + " -> " + s.chosen);
    const std::vector<std::string> other = words(std::string(s.context) + " " + s.other);
    if (other.size() == 1) {
      EXPECT_FALSE(dictionary.count(other[0])) << "the dictionary holds " << other[0];
      EXPECT_FALSE(lm.knows(other[0])) << "the language model holds " << other[0];
    } else {
      EXPECT_FALSE(lm.holds(other)) << "the language model joins " << s.other;
    }
  }
}

TEST(ModelSpellings, TheChosenSpellingsOfLightingWordsCanBeWritten) {
  const std::set<std::string> dictionary = dictionaryWords();
  const LanguageModel lm;
  ASSERT_TRUE(lm.loaded()) << "no language model in " << kShareDir;
  // "grey" and "all right" are no lighting words: the corpus need not hold them.
  for (const char* chosen :
       {"through",     "go to",      "colour",     "centre",     "okay",       "percent",
        "blackout",    "backlight",  "backlights", "sidelight",  "sidelights", "toplight",
        "toplights",   "downlights", "uplights",   "spotlights", "footlights", "standby",
        "grandmaster", "oh",         "cue"}) {
    SCOPED_TRACE(chosen);
    const std::vector<std::string> gram = words(chosen);
    for (const auto& w : gram) EXPECT_TRUE(dictionary.count(w)) << "no pronunciation of " << w;
    EXPECT_TRUE(lm.holds(gram));
  }
}

}  // namespace
