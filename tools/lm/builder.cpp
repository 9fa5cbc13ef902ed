#include "lm/builder.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace tavrel::lighting_model {
namespace {

// log10 of the probability that ARPA files give to the sentence start, which is never predicted.
constexpr double kNeverLog10 = -99.0;

// Discounts for counts of one, two and three or more when a level is too small to estimate them.
constexpr std::array<double, 3> kFallbackDiscounts = {0.5, 1.0, 1.5};

}  // namespace

NgramModelBuilder::NgramModelBuilder(int order) : order_(order) {
  if (order < 1 || order > 6) throw std::invalid_argument("n-gram order must be from 1 to 6");
  raw_.resize(static_cast<std::size_t>(order));
  wordId(kSentenceStart);
  wordId(kSentenceEnd);
}

std::int32_t NgramModelBuilder::wordId(const std::string& word) {
  auto [it, inserted] = ids_.try_emplace(word, static_cast<std::int32_t>(words_.size()));
  if (inserted) words_.push_back(word);
  return it->second;
}

void NgramModelBuilder::addSentence(const std::vector<std::string>& words) {
  Ngram ids;
  ids.reserve(words.size() + 2);
  ids.push_back(0);
  for (const std::string& w : words) ids.push_back(wordId(w));
  ids.push_back(1);
  for (std::size_t end = 1; end <= ids.size(); ++end) {
    for (int n = 1; n <= order_ && static_cast<std::size_t>(n) <= end; ++n) {
      Ngram gram(ids.begin() + static_cast<std::ptrdiff_t>(end - static_cast<std::size_t>(n)),
                 ids.begin() + static_cast<std::ptrdiff_t>(end));
      raw_[static_cast<std::size_t>(n - 1)][gram] += 1.0;
    }
  }
}

void NgramModelBuilder::addLine(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (!words.empty()) addSentence(words);
}

void NgramModelBuilder::setGeneralUnigrams(
    const std::vector<std::pair<std::string, double>>& unigrams, double mass) {
  general_.clear();
  double total = 0.0;
  for (const auto& [word, p] : unigrams) {
    if (p > 0.0 && word != kSentenceStart && word != kSentenceEnd) total += p;
  }
  generalMass_ = 0.0;
  if (total <= 0.0 || mass <= 0.0) return;
  for (const auto& [word, p] : unigrams) {
    if (p > 0.0 && word != kSentenceStart && word != kSentenceEnd) {
      wordId(word);
      general_.emplace_back(word, p / total);
    }
  }
  generalMass_ = std::min(mass, 1.0);
}

std::vector<std::string> NgramModelBuilder::vocabulary() const {
  return std::vector<std::string>(words_.begin() + 2, words_.end());
}

std::vector<std::string> NgramModelBuilder::corpusVocabulary() const {
  std::vector<std::string> words;
  for (std::size_t id = 2; id < words_.size(); ++id) {
    if (raw_[0].count(Ngram{static_cast<std::int32_t>(id)})) words.push_back(words_[id]);
  }
  return words;
}

double NgramModelBuilder::discount(int order, double count) const {
  const auto& d = discounts_[static_cast<std::size_t>(order - 1)];
  return count >= 3.0 ? d[2] : count >= 2.0 ? d[1] : d[0];
}

void NgramModelBuilder::estimate() {
  const auto n = static_cast<std::size_t>(order_);
  levels_.assign(n, Level{});
  discounts_.assign(n, kFallbackDiscounts);

  // Counts per level: raw at the top order; below it, the number of distinct words seen before the
  // n-gram, except for n-grams at the sentence start, which have no word before them.
  levels_[n - 1].count = raw_[n - 1];
  for (std::size_t level = n - 1; level-- > 0;) {
    std::map<Ngram, double> continuation;
    for (const auto& [gram, c] : raw_[level + 1]) {
      continuation[Ngram(gram.begin() + 1, gram.end())] += 1.0;
    }
    for (const auto& [gram, c] : raw_[level]) {
      levels_[level].count[gram] = gram.front() == 0 ? c : continuation[gram];
    }
  }
  levels_[0].count.erase(Ngram{0});

  // Discounts from the counts of counts (Chen and Goodman), kept within (0, k) for count k.
  for (std::size_t level = 0; level < n; ++level) {
    std::array<double, 5> nk{};
    for (const auto& [gram, c] : levels_[level].count) {
      if (c >= 1.0 && c <= 4.0) nk[static_cast<std::size_t>(c)] += 1.0;
    }
    auto& d = discounts_[level];
    if (nk[1] > 0.0 && nk[2] > 0.0) {
      const double y = nk[1] / (nk[1] + 2.0 * nk[2]);
      d[0] = 1.0 - 2.0 * y * nk[2] / nk[1];
      if (nk[3] > 0.0) d[1] = 2.0 - 3.0 * y * nk[3] / nk[2];
      if (nk[3] > 0.0 && nk[4] > 0.0) d[2] = 3.0 - 4.0 * y * nk[4] / nk[3];
    }
    for (std::size_t k = 0; k < 3; ++k) {
      const double most = static_cast<double>(k + 1);
      d[k] = std::clamp(d[k], 0.05, 0.95 * most);
    }
  }

  // Unigrams: discounted continuation counts, the freed mass spread evenly over the corpus words,
  // then mixed with the general distribution.
  {
    double total = 0.0;
    double freed = 0.0;
    for (const auto& [gram, c] : levels_[0].count) {
      total += c;
      freed += discount(1, c);
    }
    const double corpusWords = static_cast<double>(levels_[0].count.size());
    const double gamma = total > 0.0 ? freed / total : 1.0;
    const double domainShare = general_.empty() ? 1.0 : 1.0 - generalMass_;
    auto& prob = levels_[0].prob;
    for (const auto& [gram, c] : levels_[0].count) {
      const double kn = total > 0.0 ? (c - discount(1, c)) / total + gamma / corpusWords : 0.0;
      prob[gram] = domainShare * kn;
    }
    for (const auto& [word, p] : general_) prob[Ngram{ids_.at(word)}] += generalMass_ * p;
  }

  // Higher orders, one history at a time: the map keeps n-grams of one history next to each other.
  for (std::size_t level = 1; level < n; ++level) {
    const auto& counts = levels_[level].count;
    for (auto first = counts.begin(); first != counts.end();) {
      const Ngram history(first->first.begin(), first->first.end() - 1);
      auto last = first;
      double total = 0.0;
      double freed = 0.0;
      for (;
           last != counts.end() && std::equal(history.begin(), history.end(), last->first.begin());
           ++last) {
        total += last->second;
        freed += discount(static_cast<int>(level) + 1, last->second);
      }
      const double gamma = freed / total;
      levels_[level - 1].backoff[history] = gamma;
      for (auto it = first; it != last; ++it) {
        const Ngram& gram = it->first;
        const Ngram lower(gram.begin() + 1, gram.end());
        const double lowerProb = levels_[level - 1].prob.at(lower);
        levels_[level].prob[gram] =
            (it->second - discount(static_cast<int>(level) + 1, it->second)) / total +
            gamma * lowerProb;
      }
      first = last;
    }
  }
}

void NgramModelBuilder::writeArpa(std::ostream& out) {
  estimate();
  const auto n = static_cast<std::size_t>(order_);
  out << "\\data\\\n";
  for (std::size_t level = 0; level < n; ++level) {
    // The sentence start is listed among the unigrams although it has no probability of its own.
    const std::size_t extra = level == 0 ? 1 : 0;
    out << "ngram " << level + 1 << "=" << levels_[level].prob.size() + extra << "\n";
  }
  out << std::fixed << std::setprecision(6);
  auto writeWords = [&](const Ngram& gram) {
    for (std::size_t i = 0; i < gram.size(); ++i) {
      out << (i ? " " : "") << words_[static_cast<std::size_t>(gram[i])];
    }
  };
  for (std::size_t level = 0; level < n; ++level) {
    out << "\n\\" << level + 1 << "-grams:\n";
    const auto& backoff = levels_[level].backoff;
    auto writeBackoff = [&](const Ngram& gram) {
      auto it = backoff.find(gram);
      if (it != backoff.end()) out << "\t" << std::log10(it->second);
    };
    if (level == 0) {
      out << kNeverLog10 << "\t" << kSentenceStart;
      writeBackoff(Ngram{0});
      out << "\n";
    }
    for (const auto& [gram, p] : levels_[level].prob) {
      out << std::log10(p) << "\t";
      writeWords(gram);
      writeBackoff(gram);
      out << "\n";
    }
  }
  out << "\n\\end\\\n";
}

}  // namespace tavrel::lighting_model
