// The n-gram builder: every history's distribution sums to one through the backoff rules of the
// ARPA format, the general word list takes exactly its share of the unigrams, and seen
// continuations keep more probability than unseen ones.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lm/builder.h"

namespace tavrel::lighting_model {
namespace {

// An ARPA model read back, with the backoff rules applied on lookup.
struct Arpa {
  std::map<std::vector<std::string>, double> log10Prob;
  std::map<std::vector<std::string>, double> log10Backoff;
  std::map<int, std::size_t> declared;  // order -> count in the \data\ header
  std::map<int, std::size_t> listed;    // order -> lines in its section

  static Arpa parse(const std::string& text) {
    Arpa arpa;
    std::istringstream in(text);
    int order = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ngram ", 0) == 0) {
        const auto eq = line.find('=');
        arpa.declared[std::stoi(line.substr(6, eq - 6))] = std::stoul(line.substr(eq + 1));
      } else if (line.size() > 8 && line[0] == '\\' && line.find("-grams:") != std::string::npos) {
        order = std::stoi(line.substr(1));
      } else if (order > 0 && !line.empty() && line[0] != '\\') {
        std::istringstream fields(line);
        double p = 0;
        fields >> p;
        std::vector<std::string> gram(static_cast<std::size_t>(order));
        for (auto& w : gram) fields >> w;
        arpa.log10Prob[gram] = p;
        double b = 0;
        if (fields >> b) arpa.log10Backoff[gram] = b;
        ++arpa.listed[order];
      }
    }
    return arpa;
  }

  // P(word | history) by the ARPA rules: the n-gram's own probability, else the history's backoff
  // weight times the probability under the shorter history.
  double prob(std::vector<std::string> history, const std::string& word) const {
    std::vector<std::string> gram = history;
    gram.push_back(word);
    if (auto it = log10Prob.find(gram); it != log10Prob.end()) return std::pow(10.0, it->second);
    if (history.empty()) return 0.0;
    double backoff = 1.0;
    if (auto it = log10Backoff.find(history); it != log10Backoff.end()) {
      backoff = std::pow(10.0, it->second);
    }
    history.erase(history.begin());
    return backoff * prob(history, word);
  }
};

std::string buildArpa(const std::vector<std::string>& lines, int order,
                      const std::vector<std::pair<std::string, double>>& general = {},
                      double mass = 0.0) {
  NgramModelBuilder builder(order);
  for (const auto& line : lines) builder.addLine(line);
  if (!general.empty()) builder.setGeneralUnigrams(general, mass);
  std::ostringstream out;
  builder.writeArpa(out);
  return out.str();
}

const std::vector<std::string> kCorpus = {"channel one at full",
                                          "channel two at full",
                                          "channel one at half",
                                          "group one at full",
                                          "go",
                                          "go",
                                          "channel one thru two at full",
                                          "go to cue one",
                                          "cue two",
                                          "channel two at fifty percent"};

struct NormalisationCase {
  const char* name;
  int order;
  bool withGeneralWords;
};

class LmNormalisation : public ::testing::TestWithParam<NormalisationCase> {};

TEST_P(LmNormalisation, EveryHistorySumsToOne) {
  const auto& c = GetParam();
  const std::vector<std::pair<std::string, double>> general = {
      {"the", 0.5}, {"lamp", 0.3}, {"full", 0.2}};
  const Arpa arpa = Arpa::parse(
      buildArpa(kCorpus, c.order, c.withGeneralWords ? general : decltype(general){}, 0.1));

  for (const auto& [order, count] : arpa.declared) EXPECT_EQ(arpa.listed.at(order), count);

  std::set<std::string> vocabulary;  // predicted words: all but the sentence start
  for (const auto& [gram, p] : arpa.log10Prob) {
    if (gram.size() == 1 && gram[0] != "<s>") vocabulary.insert(gram[0]);
  }
  // Histories: every listed n-gram below the top order, the empty one, and unseen pairs.
  std::vector<std::vector<std::string>> histories = {{}};
  for (const auto& [gram, p] : arpa.log10Prob) {
    if (static_cast<int>(gram.size()) < c.order && gram.back() != "</s>") histories.push_back(gram);
  }
  if (c.order >= 3) histories.push_back({"full", "channel"});  // never seen together
  for (const auto& history : histories) {
    double sum = 0.0;
    for (const auto& w : vocabulary) sum += arpa.prob(history, w);
    std::string joined;
    for (const auto& h : history) joined += h + " ";
    EXPECT_NEAR(sum, 1.0, 1e-4) << "history: " << joined;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, LmNormalisation,
                         ::testing::Values(NormalisationCase{"unigram", 1, false},
                                           NormalisationCase{"bigram", 2, false},
                                           NormalisationCase{"trigram", 3, false},
                                           NormalisationCase{"trigram_general", 3, true},
                                           NormalisationCase{"fourgram_general", 4, true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(LmBuilder, GeneralWordsTakeTheirShareOfTheUnigrams) {
  const Arpa arpa = Arpa::parse(buildArpa(kCorpus, 3, {{"lamp", 3.0}, {"the", 1.0}}, 0.2));
  // "lamp" is new to the corpus: all of its probability is its share of the general mass.
  EXPECT_NEAR(arpa.prob({}, "lamp"), 0.2 * 0.75, 1e-5);
  EXPECT_NEAR(arpa.prob({}, "the"), 0.2 * 0.25, 1e-5);
  // After a word the model has seen, the new word comes in only through the backoff weight.
  const double backoff = std::pow(10.0, arpa.log10Backoff.at({"at"}));
  EXPECT_NEAR(arpa.prob({"at"}, "lamp"), backoff * 0.2 * 0.75, 1e-5);
}

TEST(LmBuilder, SeenContinuationsOutweighUnseenOnes) {
  const Arpa arpa = Arpa::parse(buildArpa(kCorpus, 3));
  // After "one at": "full" twice, "half" once; "percent" follows "at" elsewhere only.
  EXPECT_GT(arpa.prob({"one", "at"}, "full"), arpa.prob({"one", "at"}, "half"));
  EXPECT_GT(arpa.prob({"one", "at"}, "half"), arpa.prob({"one", "at"}, "percent"));
  EXPECT_GT(arpa.prob({"one", "at"}, "percent"), 0.0);
  // The sentence start is never predicted, but carries the backoff of its continuations.
  EXPECT_LT(arpa.prob({}, "<s>"), 1e-90);
  EXPECT_TRUE(arpa.log10Backoff.count({"<s>"}));
}

}  // namespace
}  // namespace tavrel::lighting_model
