#include "written_form.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavrel::transcriber::linux_backend {
namespace {

using Words = std::vector<std::string_view>;

constexpr std::array<std::string_view, 10> kDigits = {"zero", "one", "two",   "three", "four",
                                                      "five", "six", "seven", "eight", "nine"};
constexpr std::array<std::string_view, 10> kTeens = {"ten",      "eleven",  "twelve",  "thirteen",
                                                     "fourteen", "fifteen", "sixteen", "seventeen",
                                                     "eighteen", "nineteen"};
constexpr std::array<std::string_view, 10> kTens = {
    "", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
// The words after which a lone "one" is a pronoun, not a number.
constexpr std::array<std::string_view, 12> kPronounBefore = {"that",  "this",  "which", "each",
                                                             "every", "any",   "no",    "another",
                                                             "the",   "other", "next",  "last"};

template <std::size_t N>
std::optional<unsigned> indexIn(const std::array<std::string_view, N>& list, std::string_view w) {
  for (std::size_t i = 0; i < N; ++i) {
    if (!list[i].empty() && list[i] == w) return static_cast<unsigned>(i);
  }
  return std::nullopt;
}

// A parsed number: its value and the index of the first word after it.
struct Parsed {
  std::uint64_t value;
  std::size_t end;
};

class Reader {
 public:
  explicit Reader(const Words& words) : words_(words) {}

  std::string_view at(std::size_t i) const { return i < words_.size() ? words_[i] : ""; }

  // one .. nine
  std::optional<unsigned> digit(std::size_t i) const {
    const auto d = indexIn(kDigits, at(i));
    return d && *d > 0 ? d : std::nullopt;
  }
  // A digit after "point" or within a run read digit by digit.
  std::optional<unsigned> spokenDigit(std::size_t i) const {
    if (at(i) == "oh" || at(i) == "nought") return 0;
    return indexIn(kDigits, at(i));
  }

  // 1 .. 99: "twenty five", "twelve", "seven".
  std::optional<Parsed> below100(std::size_t i) const {
    if (const auto tens = indexIn(kTens, at(i))) {
      if (const auto ones = digit(i + 1)) return Parsed{*tens * 10 + *ones, i + 2};
      return Parsed{*tens * 10, i + 1};
    }
    if (const auto teen = indexIn(kTeens, at(i))) return Parsed{10 + *teen, i + 1};
    if (const auto ones = digit(i)) return Parsed{*ones, i + 1};
    return std::nullopt;
  }

  // A count followed by `scale` ("two hundred", "a hundred", "hundred"), then the rest below the
  // scale, with or without "and" before it; or, with no scale word, the count alone.
  template <typename Count, typename Rest>
  std::optional<Parsed> scaled(std::size_t i, std::string_view scale, std::uint64_t factor,
                               Count count, Rest rest) const {
    std::optional<Parsed> multiplier;
    if (at(i) == scale) {
      multiplier = Parsed{1, i};
    } else if (at(i) == "a" && at(i + 1) == scale) {
      multiplier = Parsed{1, i + 1};
    } else {
      multiplier = (this->*count)(i);
      if (!multiplier || at(multiplier->end) != scale) return multiplier;
    }
    Parsed whole{multiplier->value * factor, multiplier->end + 1};
    const std::size_t afterAnd = at(whole.end) == "and" ? whole.end + 1 : whole.end;
    if (const auto tail = (this->*rest)(afterAnd)) {
      whole.value += tail->value;
      whole.end = tail->end;
    }
    return whole;
  }

  std::optional<Parsed> below1000(std::size_t i) const {
    return scaled(i, "hundred", 100, &Reader::below100, &Reader::below100);
  }

  std::optional<Parsed> cardinal(std::size_t i) const {
    if (at(i) == "zero" || at(i) == "nought") return Parsed{0, i + 1};
    return scaled(i, "thousand", 1000, &Reader::below1000, &Reader::below1000);
  }

  // Single digits with an "oh" between two of them, read digit by digit ("one oh five").
  std::optional<std::string> digitRun(std::size_t i, std::size_t* end) const {
    if (at(i) == "oh" || !spokenDigit(i)) return std::nullopt;
    std::size_t last = i;  // the last word of the run that is no "oh"
    bool oh = false;
    for (std::size_t j = i + 1; spokenDigit(j); ++j) {
      if (at(j) == "oh") continue;
      oh = oh || j > last + 1;
      last = j;
    }
    if (!oh) return std::nullopt;
    std::string digits;
    for (std::size_t j = i; j <= last; ++j)
      digits.push_back(static_cast<char>('0' + *spokenDigit(j)));
    *end = last + 1;
    return digits;
  }

  // The whole part of a number as digits: a run read digit by digit, a digit with a number from
  // ten to ninety nine after it ("one twenty five", though not before a scale word or
  // "percent"), or a cardinal.
  std::optional<std::string> whole(std::size_t i, std::size_t* end) const {
    if (auto run = digitRun(i, end)) return run;
    const auto number = cardinal(i);
    if (!number) return std::nullopt;
    if (number->end == i + 1 && digit(i)) {
      const auto rest = below100(i + 1);
      // A level is never a three-digit number: "one ten percent" is 1 and 10%.
      if (rest && rest->value >= 10 && at(rest->end) != "hundred" && at(rest->end) != "thousand" &&
          !percentAt(rest->end)) {
        *end = rest->end;
        return std::to_string(number->value * 100 + rest->value);
      }
    }
    *end = number->end;
    return std::to_string(number->value);
  }

  // How many words "percent" or "per cent" at word i takes; 0 when it is not there.
  std::size_t percentAt(std::size_t i) const {
    if (at(i) == "percent") return 1;
    return at(i) == "per" && at(i + 1) == "cent" ? 2 : 0;
  }

  // "point" and the single digits after it, as ".25"; nothing when no digit follows.
  std::string decimals(std::size_t i, std::size_t* end) const {
    if (at(i) != "point" || !spokenDigit(i + 1)) return {};
    std::string text = ".";
    std::size_t j = i + 1;
    for (; spokenDigit(j); ++j) text.push_back(static_cast<char>('0' + *spokenDigit(j)));
    *end = j;
    return text;
  }

  // A number starting at word i in its written form, with *end the first word after it.
  std::optional<std::string> number(std::size_t i, std::size_t* end) const {
    std::string text;
    if (auto integer = whole(i, end)) {
      text = std::move(*integer);
    } else if (at(i) == "point" && spokenDigit(i + 1)) {
      text.push_back('0');
      *end = i;
    } else {
      return std::nullopt;
    }
    text += decimals(*end, end);
    if (const std::size_t words = percentAt(*end)) {
      text += '%';
      *end += words;
    }
    // "that one", "the next one": a pronoun.
    if (text == "1" && *end == i + 1 && at(i) == "one" && i > 0 &&
        indexIn(kPronounBefore, at(i - 1))) {
      return std::nullopt;
    }
    return text;
  }

 private:
  const Words& words_;
};

Words split(std::string_view text) {
  Words words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n') ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

}  // namespace

std::string writtenForm(std::string_view text) {
  const Words words = split(text);
  const Reader reader(words);
  std::string out;
  for (std::size_t i = 0; i < words.size();) {
    if (!out.empty()) out.push_back(' ');
    std::size_t end = i + 1;
    if (auto number = reader.number(i, &end)) {
      out += *number;
      i = end;
    } else {
      out += words[i];
      ++i;
    }
  }
  return out;
}

}  // namespace tavrel::transcriber::linux_backend
