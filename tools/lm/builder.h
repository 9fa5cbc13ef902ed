// A small n-gram language model builder: counts word n-grams of a corpus and writes a backoff model
// in ARPA text form, smoothed by interpolated modified Kneser-Ney.
//
// Each order interpolates its discounted counts with the order below, so that in the ARPA file the
// stored probability of a seen n-gram is the interpolated one and the backoff weight of a history
// is its interpolation weight; every history then sums to one exactly. The unigram level can be
// mixed with a general word list, which keeps words outside the corpus reachable at a small share
// of the probability.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrel::lighting_model {

inline constexpr const char* kSentenceStart = "<s>";
inline constexpr const char* kSentenceEnd = "</s>";

class NgramModelBuilder {
 public:
  // `order` from 1 to 6.
  explicit NgramModelBuilder(int order);

  // Adds one sentence (without the sentence markers, which are added here).
  void addSentence(const std::vector<std::string>& words);
  // Splits a line at white space and adds it; empty lines are skipped.
  void addLine(const std::string& line);

  // Mixes the unigram level: (1 - mass) times the corpus estimate plus mass times the given
  // distribution (word, probability; renormalised here). Words new to the corpus join the
  // vocabulary.
  void setGeneralUnigrams(const std::vector<std::pair<std::string, double>>& unigrams, double mass);

  // Estimates the model and writes it as ARPA text.
  void writeArpa(std::ostream& out);

  // Words of the model other than the sentence markers, in first-seen order.
  std::vector<std::string> vocabulary() const;
  // The part of the vocabulary that the corpus holds, in first-seen order.
  std::vector<std::string> corpusVocabulary() const;

 private:
  using Ngram = std::vector<std::int32_t>;
  struct Level {
    std::map<Ngram, double> count;    // raw counts at the top order, continuation counts below
    std::map<Ngram, double> prob;     // final interpolated probabilities
    std::map<Ngram, double> backoff;  // interpolation weight of each history of the next order
  };

  std::int32_t wordId(const std::string& word);
  void estimate();
  double discount(int order, double count) const;

  int order_;
  std::vector<std::string> words_;
  std::unordered_map<std::string, std::int32_t> ids_;
  std::vector<std::map<Ngram, double>> raw_;  // raw_[n - 1]: raw n-gram counts
  std::vector<std::pair<std::string, double>> general_;
  double generalMass_ = 0.0;
  std::vector<Level> levels_;
  std::vector<std::array<double, 3>> discounts_;
};

}  // namespace tavrel::lighting_model
