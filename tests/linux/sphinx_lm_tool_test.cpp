// lm_tool restrict: the model it writes scores every word of the dictionary after every history
// of those words as the whole model does, through the library that reads both, and holds no
// other word. The small model below has the cases that need care: a word outside the dictionary
// among a history's followers, and a bigram ("a b") whose every follower in the dictionary
// continues it as a trigram, so that its back-off weight must come from another word.
#include <gtest/gtest.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kWholeModel = R"(\data\
ngram 1=7
ngram 2=8
ngram 3=3

\1-grams:
-1.0 </s>
-99 <s> -0.30
-0.7 a -0.25
-0.8 b -0.20
-0.9 c -0.10
-1.1 d -0.15
-0.6 x -0.35

\2-grams:
-0.3 <s> a -0.10
-0.5 a b -0.12
-0.9 a x
-0.4 b c -0.05
-0.6 b d
-0.2 c </s>
-0.7 x b
-0.8 d a

\3-grams:
-0.2 <s> a b
-0.1 a b c
-0.3 a b d

\end\
)";

constexpr const char* kDictionary = "a AH\nb B IY\nc S IY\nd D IY\n";

class LmToolRestrict : public ::testing::Test {
 protected:
  void SetUp() override {
    err_set_logfp(nullptr);
    char pattern[] = "/tmp/tavrel-lm-tool-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "whole.arpa") << kWholeModel;
    std::ofstream(dir_ / "words.dict") << kDictionary;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  int restrict(const std::filesystem::path& model, const std::filesystem::path& dictionary) {
    const std::string command = std::string("'") + TAVREL_LM_TOOL + "' restrict '" +
                                model.string() + "' '" + dictionary.string() + "' '" +
                                (dir_ / "cut.arpa").string() + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path dir_;
};

struct Model {
  logmath_t* lmath = logmath_init(1.0001, 0, 0);
  ngram_model_t* model;
  explicit Model(const std::filesystem::path& path)
      : model(ngram_model_read(nullptr, path.c_str(), NGRAM_ARPA, lmath)) {}
  ~Model() {
    if (model != nullptr) ngram_model_free(model);
    logmath_free(lmath);
  }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  bool has(const std::string& word) const {
    return ngram_wid(model, word.c_str()) != ngram_unknown_wid(model);
  }
  // The log probability of `word` after `history`, most recent word first.
  int32 prob(const std::string& word, const std::vector<std::string>& history) const {
    std::vector<int32> ids;
    for (const std::string& h : history) ids.push_back(ngram_wid(model, h.c_str()));
    int32 used = 0;
    return ngram_ng_prob(model, ngram_wid(model, word.c_str()), ids.data(),
                         static_cast<int32>(ids.size()), &used);
  }
};

TEST_F(LmToolRestrict, EveryQuestionOverTheDictionaryScoresAsInTheWholeModel) {
  ASSERT_EQ(restrict(dir_ / "whole.arpa", dir_ / "words.dict"), 0);
  const Model whole(dir_ / "whole.arpa");
  const Model cut(dir_ / "cut.arpa");
  ASSERT_NE(whole.model, nullptr);
  ASSERT_NE(cut.model, nullptr);
  EXPECT_FALSE(cut.has("x"));
  const std::vector<std::string> words = {"<s>", "</s>", "a", "b", "c", "d"};
  // The written model holds log10 values to seven places: a unit of the library's log or two
  // (one for a probability, one for a back-off weight) is rounding.
  constexpr int32 kRounding = 2;
  for (const std::string& w : words) {
    if (w == "<s>") continue;  // never a word to score
    EXPECT_NEAR(cut.prob(w, {}), whole.prob(w, {}), kRounding) << w;
    for (const std::string& h1 : words) {
      if (h1 == "</s>") continue;
      EXPECT_NEAR(cut.prob(w, {h1}), whole.prob(w, {h1}), kRounding) << h1 << " " << w;
      for (const std::string& h2 : words) {
        if (h2 == "</s>") continue;
        EXPECT_NEAR(cut.prob(w, {h1, h2}), whole.prob(w, {h1, h2}), kRounding)
            << h2 << " " << h1 << " " << w;
      }
    }
  }
}

TEST_F(LmToolRestrict, FailsOnWhatItCannotRead) {
  EXPECT_EQ(restrict(dir_ / "missing.arpa", dir_ / "words.dict"), 1);
  EXPECT_EQ(restrict(dir_ / "whole.arpa", dir_ / "missing.dict"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cut.arpa"));
}

}  // namespace
