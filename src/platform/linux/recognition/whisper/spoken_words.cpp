#include "spoken_words.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tavrel::transcriber::linux_backend {
namespace {

using Words = std::vector<std::string>;

constexpr std::array<std::string_view, 20> kBelowTwenty = {
    "zero",     "one",     "two",     "three",     "four",     "five",    "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 10> kTens = {
    "", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

// Words the model may write that the lighting vocabulary spells otherwise.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kSpellings = {{
    {"q", "cue"},
    {"queue", "cue"},
    {"que", "cue"},
    {"queues", "cues"},
    {"center", "centre"},
    {"centers", "centres"},
    {"color", "colour"},
    {"colors", "colours"},
    {"gray", "grey"},
    {"thru", "through"},
    {"goto", "go to"},
    {"ok", "okay"},
    {"alright", "all right"},
    {"o", "oh"},
}};
// Two words the lighting vocabulary writes as one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kClosed = {{
    {"per cent", "percent"},
    {"black out", "blackout"},
    {"back light", "backlight"},
    {"back lights", "backlights"},
    {"side light", "sidelight"},
    {"side lights", "sidelights"},
    {"top light", "toplight"},
    {"top lights", "toplights"},
    {"spot light", "spotlight"},
    {"spot lights", "spotlights"},
    {"foot lights", "footlights"},
    {"stand by", "standby"},
    {"grand master", "grandmaster"},
    {"down light", "downlight"},
    {"up light", "uplight"},
}};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A cardinal in words, in the British form the written form reads back: "one hundred and
// thirteen", "two thousand and five", "one thousand two hundred". Past the thousands, digit by
// digit.
void appendCardinal(std::uint64_t n, Words& out);

void appendBelowThousand(std::uint64_t n, Words& out) {
  if (n >= 100) {
    out.emplace_back(kBelowTwenty[n / 100]);
    out.emplace_back("hundred");
    n %= 100;
    if (n == 0) return;
    out.emplace_back("and");
  }
  if (n < 20) {
    out.emplace_back(kBelowTwenty[n]);
    return;
  }
  out.emplace_back(kTens[n / 10]);
  if (n % 10 != 0) out.emplace_back(kBelowTwenty[n % 10]);
}

void appendCardinal(std::uint64_t n, Words& out) {
  if (n < 1000) {
    appendBelowThousand(n, out);
    return;
  }
  if (n < 1000000) {
    appendBelowThousand(n / 1000, out);
    out.emplace_back("thousand");
    const std::uint64_t rest = n % 1000;
    if (rest == 0) return;
    if (rest < 100) out.emplace_back("and");
    appendBelowThousand(rest, out);
    return;
  }
  for (char c : std::to_string(n)) out.emplace_back(kBelowTwenty[static_cast<unsigned>(c - '0')]);
}

std::string ordinalOf(std::string word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kIrregular = {
      {{"one", "first"},
       {"two", "second"},
       {"three", "third"},
       {"five", "fifth"},
       {"eight", "eighth"},
       {"nine", "ninth"}}};
  for (const auto& [cardinal, ordinal] : kIrregular) {
    if (word == cardinal) return std::string(ordinal);
  }
  if (word == "twelve") return "twelfth";
  if (word.ends_with('y')) return word.substr(0, word.size() - 1) + "ieth";
  return word + "th";
}

// A number token: digits with optional thousands commas, a decimal part, and "%" or an ordinal
// ending after it.
struct Number {
  std::uint64_t whole = 0;
  std::string decimals;  // the digits after the point; empty: none
  bool hadPoint = false;
  bool percent = false;
  bool ordinal = false;
};

std::optional<Number> parseNumber(std::string_view s) {
  Number number;
  std::size_t i = 0;
  std::string whole;
  for (; i < s.size(); ++i) {
    if (isDigit(s[i])) {
      whole.push_back(s[i]);
      continue;
    }
    // A comma between groups of three digits, as in "1,000".
    const bool groups = s[i] == ',' && !whole.empty() && allDigits(s.substr(i + 1, 3)) &&
                        (i + 4 >= s.size() || !isDigit(s[i + 4]));
    if (!groups) break;
  }
  if (i < s.size() && s[i] == '.' && i + 1 < s.size() && isDigit(s[i + 1])) {
    number.hadPoint = true;
    ++i;
    while (i < s.size() && isDigit(s[i])) number.decimals.push_back(s[i++]);
  }
  if (whole.empty() && !number.hadPoint) return std::nullopt;
  const std::string_view rest = s.substr(i);
  if (rest == "%") {
    number.percent = true;
  } else if (!whole.empty() && (rest == "st" || rest == "nd" || rest == "rd" || rest == "th")) {
    number.ordinal = true;
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  if (whole.size() > 15) return std::nullopt;
  number.whole = whole.empty() ? 0 : std::stoull(whole);
  if (whole.empty()) number.hadPoint = true;
  return number;
}

void appendNumber(const Number& number, Words& out) {
  // "0.5" is said "point five".
  if (!(number.hadPoint && number.whole == 0)) {
    appendCardinal(number.whole, out);
    if (number.ordinal) out.back() = ordinalOf(out.back());
  }
  if (number.hadPoint) {
    out.emplace_back("point");
    for (char c : number.decimals) out.emplace_back(kBelowTwenty[static_cast<unsigned>(c - '0')]);
  }
  if (number.percent) out.emplace_back("percent");
}

// The raw pieces of the text: words and number tokens, lower-cased, without punctuation. A
// hyphen between two numbers stays as a piece of its own.
Words pieces(std::string_view text) {
  Words out;
  std::string current;
  auto flush = [&] {
    // Trailing full stops, commas and the like that are not a decimal point.
    while (!current.empty() &&
           (current.back() == '.' || current.back() == ',' || current.back() == '\'')) {
      current.pop_back();
    }
    while (!current.empty() &&
           (current.front() == '\'' || current.front() == ',' ||
            (current.front() == '.' && !(current.size() > 1 && isDigit(current[1]))))) {
      current.erase(current.begin());
    }
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u)) {
      flush();
    } else if (c == '&') {
      flush();
      out.emplace_back("and");
    } else if (c == '-') {
      const bool between = !current.empty() && isDigit(current.back()) && i + 1 < text.size() &&
                           isDigit(text[i + 1]);
      flush();
      if (between) out.emplace_back("-");
    } else if (c == '%' || c == '.' || c == ',' || c == '\'' || isDigit(c) || isLetter(c)) {
      // A letter after digits or digits after letters part the word, unless the letters are an
      // ordinal's ending or the digits a decimal's.
      if (!current.empty()) {
        const char last = current.back();
        const bool toDigit = isLetter(last) && isDigit(c);
        const bool toLetter = isDigit(last) && isLetter(c);
        if (toDigit) flush();
        if (toLetter) {
          const std::string_view ahead = text.substr(i, 2);
          const bool ordinal = ahead == "st" || ahead == "nd" || ahead == "rd" || ahead == "th";
          const bool ends = i + 2 >= text.size() || !isLetter(text[i + 2]);
          if (!(ordinal && ends)) flush();
        }
      }
      current.push_back(static_cast<char>(std::tolower(u)));
    } else if (u >= 0x80) {
      // UTF-8: the typographic apostrophe is an apostrophe; other punctuation of the kind the
      // model writes (quotes, dashes, the ellipsis) parts words; letters stay as they are.
      const std::string_view rest = text.substr(i);
      if (rest.starts_with("\u2019")) {
        current.push_back('\'');
        i += 2;
      } else if (rest.starts_with("\u2018") || rest.starts_with("\u201c") ||
                 rest.starts_with("\u201d") || rest.starts_with("\u2026") ||
                 rest.starts_with("\u2013") || rest.starts_with("\u2014")) {
        flush();
        i += 2;
      } else {
        current.push_back(c);
      }
    } else {
      flush();  // other punctuation
    }
  }
  flush();
  return out;
}

}  // namespace

std::string spokenWords(std::string_view text) {
  Words raw = pieces(text);
  // Numbers first, so that "100 and 13" is read as one.
  Words words;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string piece = raw[i];
    if (piece == "-") {
      words.emplace_back("through");
      continue;
    }
    if (piece == "%") {
      words.emplace_back("percent");
      continue;
    }
    std::optional<Number> number = parseNumber(piece);
    if (!number) {
      const std::size_t mark = piece.find_first_of(".,%");
      if (mark == std::string::npos) {
        words.push_back(piece);
      } else if (piece.find_first_of("0123456789") != std::string::npos) {
        // Digits with stray marks among them ("3.4.5", "1,2"): each part on its own, none of
        // them with a mark.
        Words parts;
        std::string part;
        for (char c : piece) {
          if (c == '.' || c == ',' || c == '%') {
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
            if (c == '%') parts.emplace_back("%");
          } else {
            part.push_back(c);
          }
        }
        if (!part.empty()) parts.push_back(std::move(part));
        raw.insert(raw.begin() + static_cast<long>(i) + 1, parts.begin(), parts.end());
      } else {
        // Marks inside a word that is no number ("a.m.", "e.g"): the letters alone.
        std::string word = piece;
        std::erase_if(word, [](char c) { return c == '.' || c == ',' || c == '%'; });
        if (!word.empty()) words.push_back(std::move(word));
      }
      continue;
    }
    if (!number->hadPoint && !number->percent && !number->ordinal && number->whole >= 100 &&
        number->whole % 100 == 0 && i + 2 < raw.size() && raw[i + 1] == "and") {
      if (std::optional<Number> rest = parseNumber(raw[i + 2]);
          rest && !rest->hadPoint && !rest->ordinal && rest->whole > 0 && rest->whole < 100) {
        rest->whole += number->whole;
        number = rest;
        i += 2;
      }
    }
    appendNumber(*number, words);
    // "40% percent": the sign and the word for it, once.
    if (number->percent && i + 1 < raw.size() && raw[i + 1] == "percent") ++i;
  }
  // One spelling for each word, then the closed compounds.
  Words spelled;
  for (const std::string& word : words) {
    bool replaced = false;
    for (const auto& [other, chosen] : kSpellings) {
      if (word == other) {
        for (std::size_t start = 0; start <= chosen.size();) {
          const std::size_t end = std::min(chosen.find(' ', start), chosen.size());
          spelled.emplace_back(chosen.substr(start, end - start));
          start = end + 1;
        }
        replaced = true;
        break;
      }
    }
    if (!replaced) spelled.push_back(word);
  }
  std::string result;
  for (std::size_t i = 0; i < spelled.size(); ++i) {
    std::string_view word = spelled[i];
    if (i + 1 < spelled.size()) {
      const std::string pair = spelled[i] + " " + spelled[i + 1];
      for (const auto& [open, closed] : kClosed) {
        if (pair == open) {
          word = closed;
          ++i;
          break;
        }
      }
    }
    if (!result.empty()) result.push_back(' ');
    result.append(word);
  }
  return result;
}

std::string cutRepeat(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::size_t n = words.size();
  std::size_t keep = n;
  for (std::size_t i = 0; i < n && keep == n; ++i) {
    for (std::size_t length = 1; i + 2 * length <= n; ++length) {
      bool repeated = true;
      for (std::size_t k = 0; k < length && repeated; ++k) {
        repeated = words[i + k] == words[i + length + k];
      }
      if (repeated && length == 1) repeated = i + 2 < n && words[i + 2] == words[i];
      if (repeated) {
        keep = i + length;
        break;
      }
    }
  }
  std::string result;
  for (std::size_t i = 0; i < keep; ++i) {
    if (!result.empty()) result.push_back(' ');
    result.append(words[i]);
  }
  return result;
}

}  // namespace tavrel::transcriber::linux_backend
