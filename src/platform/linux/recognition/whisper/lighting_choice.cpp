#include "lighting_choice.h"

#include <array>
#include <cctype>
#include <utility>

namespace tavrel::transcriber::linux_backend {
namespace {

// A mishearing: the word the model wrote, the word it may stand for, and whether only as the
// first word.
struct Mishearing {
  std::string_view heard;
  std::string_view meant;
  bool firstOnly;
};
constexpr std::array<Mishearing, 10> kMishearings = {{
    {"channel", "channels", false},
    {"channels", "channel", false},
    {"group", "groups", false},
    {"groups", "group", false},
    {"cue", "cues", false},
    {"cues", "cue", false},
    {"ring", "bring", true},
    {"for", "four", false},
    {"mover", "movers", false},
    {"moveers", "movers", false},
}};

}  // namespace

std::vector<std::string> lightingVariants(std::string_view text) {
  // Words as the model wrote them, separated by spaces.
  std::vector<std::pair<std::size_t, std::size_t>> words;  // start, length
  for (std::size_t start = 0; start < text.size();) {
    if (text[start] == ' ') {
      ++start;
      continue;
    }
    const std::size_t end = std::min(text.find(' ', start), text.size());
    words.emplace_back(start, end - start);
    start = end;
  }
  std::vector<std::string> variants;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const auto [start, length] = words[w];
    const std::string_view word = text.substr(start, length);
    // The letters of the word, without the punctuation around it.
    std::size_t first = 0;
    while (first < word.size() && !std::isalpha(static_cast<unsigned char>(word[first]))) ++first;
    std::size_t last = word.size();
    while (last > first && !std::isalpha(static_cast<unsigned char>(word[last - 1]))) --last;
    std::string letters;
    for (std::size_t i = first; i < last; ++i) {
      letters.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(word[i]))));
    }
    for (const Mishearing& m : kMishearings) {
      if (letters != m.heard || (m.firstOnly && w != 0)) continue;
      std::string meant(m.meant);
      if (std::isupper(static_cast<unsigned char>(word[first]))) {
        meant[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(meant[0])));
      }
      std::string variant(text.substr(0, start + first));
      variant += meant;
      variant += text.substr(start + last);
      variants.push_back(std::move(variant));
    }
  }
  return variants;
}

}  // namespace tavrel::transcriber::linux_backend
