#include "wer_text.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <numeric>

namespace tavrel::wer_text {
namespace {

const char* const kOnes[] = {"zero",    "one",     "two",       "three",    "four",
                             "five",    "six",     "seven",     "eight",    "nine",
                             "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                             "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char* const kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                             "fifty", "sixty", "seventy", "eighty", "ninety"};

void numberWords(unsigned long n, std::vector<std::string>* out) {
  if (n >= 1000) {
    numberWords(n / 1000, out);
    out->push_back("thousand");
    if (n % 1000 == 0) return;
    n %= 1000;
  }
  if (n >= 100) {
    out->push_back(kOnes[n / 100]);
    out->push_back("hundred");
    if (n % 100 == 0) return;
    n %= 100;
  }
  if (n >= 20) {
    out->push_back(kTens[n / 10]);
    if (n % 10 != 0) out->push_back(kOnes[n % 10]);
  } else {
    out->push_back(kOnes[n]);
  }
}

const std::map<std::string, std::string>& sameSounding() {
  // Spelling variants, and compounds that are written closed or open ("backlight", "back light").
  static const std::map<std::string, std::string> map = {{"through", "thru"},
                                                         {"color", "colour"},
                                                         {"colors", "colours"},
                                                         {"center", "centre"},
                                                         {"gray", "grey"},
                                                         {"ok", "okay"},
                                                         {"alright", "all right"},
                                                         {"backlight", "back light"},
                                                         {"backlights", "back lights"},
                                                         {"blackout", "black out"},
                                                         {"sidelight", "side light"},
                                                         {"sidelights", "side lights"},
                                                         {"toplight", "top light"},
                                                         {"toplights", "top lights"},
                                                         {"downlights", "down lights"},
                                                         {"uplights", "up lights"},
                                                         {"spotlights", "spot lights"},
                                                         {"footlights", "foot lights"},
                                                         {"goto", "go to"},
                                                         {"standby", "stand by"},
                                                         {"grandmaster", "grand master"}};
  return map;
}

}  // namespace

std::vector<std::string> normalisedWords(const std::string& text) {
  std::vector<std::string> raw;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) raw.push_back(word);
    word.clear();
  };
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '\'') {
      // A change between digits and letters also separates ("50percent").
      if (!word.empty() &&
          (std::isdigit(static_cast<unsigned char>(word.back())) != 0) != (std::isdigit(u) != 0)) {
        flush();
      }
      word.push_back(static_cast<char>(std::tolower(u)));
    } else {
      flush();
    }
  }
  flush();

  std::vector<std::string> words;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string& w = raw[i];
    if (std::isdigit(static_cast<unsigned char>(w[0]))) {
      if (w.size() > 6) {
        for (char d : w) words.push_back(kOnes[d - '0']);
      } else {
        numberWords(std::stoul(w), &words);
      }
    } else if (w == "per" && i + 1 < raw.size() && raw[i + 1] == "cent") {
      words.push_back("percent");
      ++i;
    } else if (auto it = sameSounding().find(w); it != sameSounding().end()) {
      for (std::size_t start = 0, end; start <= it->second.size(); start = end + 1) {
        end = it->second.find(' ', start);
        if (end == std::string::npos) end = it->second.size();
        words.push_back(it->second.substr(start, end - start));
      }
    } else {
      words.push_back(w);
    }
  }
  return words;
}

std::size_t wordErrors(const std::vector<std::string>& reference,
                       const std::vector<std::string>& hypothesis) {
  // One row of the Levenshtein table at a time.
  std::vector<std::size_t> row(hypothesis.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitute = diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
      row[j] = std::min({substitute, above + 1, row[j - 1] + 1});
      diagonal = above;
    }
  }
  return row[hypothesis.size()];
}

}  // namespace tavrel::wer_text
