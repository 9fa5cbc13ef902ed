/*
 * Reduces a transcript to a plain list of words and counts the edits between two such lists.
 * normalisedWords first cleans the text into lower-case tokens separated by spaces, passes them
 * through writtenForm so that numbers become digits, then spells those digits out again through
 * numberAsWords and numberWords. wordErrors compares words exactly, so both of its lists must have
 * been through normalisedWords for "12" and "twelve" to match.
 */
#include "wer_text.h"

#include <algorithm>
#include <cctype>
#include <numeric>

#include "written_form.h"

namespace tavrel::wer_text {
namespace {

const char* const kOnes[] = {"zero",    "one",     "two",       "three",    "four",
                             "five",    "six",     "seven",     "eight",    "nine",
                             "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                             "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char* const kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                             "fifty", "sixty", "seventy", "eighty", "ninety"};

// Expects n below 1000000, since kOnes is indexed by n / 100 and the thousands are read by a
// single recursive call. 212 gives "two hundred twelve", without "and". The early returns on round
// numbers keep 1000 from ending in "zero", which is said only when n itself is 0.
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

// A number as the written form gives it ("212", "14.5", "50%", "0105"), read back as words.
// False for any other token.
bool numberAsWords(const std::string& token, std::vector<std::string>* out) {
  std::string digits = token;
  const bool percent = !digits.empty() && digits.back() == '%';
  if (percent) digits.pop_back();
  const std::size_t point = digits.find('.');
  const std::string whole = digits.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : digits.substr(point + 1);
  auto allDigits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Refused before anything is appended to out, because the caller then adds the token itself.
  // This covers "", "%", "5." and "1.2.3", whose fraction "2.3" still holds a point.
  if (whole.empty() || !allDigits(whole) || !allDigits(fraction) ||
      (point != std::string::npos && fraction.empty())) {
    return false;
  }
  // Long numbers and those with a leading zero are read digit by digit.
  if (whole.size() > 6 || (whole.size() > 1 && whole[0] == '0')) {
    for (char d : whole) out->push_back(kOnes[d - '0']);
  } else {
    // At most six digits get here, which keeps stoul in range and numberWords within its limit.
    numberWords(std::stoul(whole), out);
  }
  if (point != std::string::npos) {
    out->push_back("point");
    for (char d : fraction) out->push_back(kOnes[d - '0']);
  }
  if (percent) out->push_back("percent");
  return true;
}

}  // namespace

std::vector<std::string> normalisedWords(const std::string& text) {
  std::string tokens;
  // True exactly when tokens ends in a character of an unfinished word, so tokens.back() may be
  // read only then, and repeated separators add a single space.
  bool inWord = false;
  auto separate = [&] {
    if (inWord) tokens.push_back(' ');
    inWord = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    const bool digit = std::isdigit(u) != 0;
    const bool nextIsDigit =
        i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0;
    // False right after a decimal point, which is why the digit/letter split below exempts '.':
    // otherwise "14.5" would break before the 5.
    const bool afterDigit = inWord && std::isdigit(static_cast<unsigned char>(tokens.back())) != 0;
    if (std::isalnum(u) || text[i] == '\'') {
      // A change between digits and letters also separates ("50percent").
      if (inWord && tokens.back() != '.' && afterDigit != digit) separate();
      tokens.push_back(static_cast<char>(std::tolower(u)));
      inWord = true;
    } else if (text[i] == '.' && nextIsDigit && (afterDigit || !inWord)) {
      // A decimal point: "14.5", ".5".
      if (!inWord) tokens.push_back('0');
      tokens.push_back('.');
      inWord = true;
    } else if (text[i] == '%') {
      separate();
      tokens += "percent ";
    } else {
      separate();
    }
  }

  // Spoken numbers take their one written form, so that "two hundred and twelve", "two hundred
  // twelve" and "212" count alike; then every number is read back as words.
  std::vector<std::string> words;
  const std::string written = transcriber::linux_backend::writtenForm(tokens);
  // Counts on single spaces between words: two in a row would yield an empty word.
  for (std::size_t start = 0; start < written.size();) {
    std::size_t end = written.find(' ', start);
    if (end == std::string::npos) end = written.size();
    std::string token = written.substr(start, end - start);
    if (!numberAsWords(token, &words)) words.push_back(std::move(token));
    start = end + 1;
  }
  return words;
}

std::size_t wordErrors(const std::vector<std::string>& reference,
                       const std::vector<std::string>& hypothesis) {
  // One row of the Levenshtein table at a time.
  std::vector<std::size_t> row(hypothesis.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    // The old value up and to the left of the cell being filled; row[j] is saved in above before
    // it is overwritten, to serve as the next diagonal.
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
