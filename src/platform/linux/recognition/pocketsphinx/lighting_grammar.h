// The lighting grammar, the one the language model's corpus is generated from
// (models/corpus/lighting.grammar), as a recogniser: whether a sequence of words is a sentence
// the grammar derives from its rule "sentence".
//
// The text is read as the corpus generator reads it:
//
//   name: alternative | alternative     a rule (a name of a-z, 0-9 and "_"); a line starting with
//       | alternative                   "|" continues the rule above it
//   $name                               the expansion of another rule
//   ~                                   the empty alternative
//   3* words, 0.5* words                a weight, which only the generator heeds
//   # ...                               a comment, up to the end of the line
//
// Any grammar of that form is recognised in full (a general context-free recogniser: empty
// alternatives, recursion on either side, ambiguity). A rule defined twice, a rule with no
// alternative, a reference to an unknown rule, a line of neither form and a grammar without
// "sentence" are refused, as the generator refuses them. Plain text handling; it knows nothing of
// the speech library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrel::transcriber::linux_backend {

class LightingGrammar {
 public:
  // The grammar in `text`; nothing, and a description of the first fault in *error (when given),
  // such as "line 12: rule level is defined twice", when the grammar is malformed.
  static std::optional<LightingGrammar> parse(std::string_view text, std::string* error = nullptr);

  // Whether `words` (separated by spaces) is a sentence of the grammar. "" is one only when
  // "sentence" can be empty.
  bool accepts(std::string_view words) const;

 private:
  // A symbol of an alternative: a word (its index in words_) or, negated less one, a rule.
  using Symbol = std::int32_t;
  // Ends each alternative in symbols_.
  static constexpr Symbol kEnd = INT32_MIN;
  static bool isRule(Symbol s) { return s < 0 && s != kEnd; }
  static std::int32_t ruleOf(Symbol s) { return -s - 1; }

  // A state of the recogniser: how far through which alternative, from which word on.
  struct Item {
    std::uint32_t position;  // index into symbols_: the symbol after the dot (or the end marker)
    std::uint32_t origin;    // the word at which the alternative began
  };
  // The items that end at one word boundary, and which of them wait for each rule.
  struct ItemSet {
    std::vector<Item> items;
    std::unordered_map<std::int32_t, std::vector<std::uint32_t>> waiting;  // rule -> item indices
  };

  LightingGrammar() = default;
  // The alternatives' symbols are laid out one after the other in symbols_, each followed by
  // kEnd; ruleAt_ gives the rule whose alternative a position belongs to.
  void finish();
  // Completes `set` (the one at word boundary `at` of `chart`): predicts the rules its items wait
  // for and completes the alternatives that end there.
  void close(std::vector<const ItemSet*>& chart, ItemSet& set, std::uint32_t at) const;

  std::unordered_map<std::string, std::int32_t> wordIndex_;
  std::vector<Symbol> symbols_;
  std::vector<std::int32_t> ruleAt_;
  std::vector<std::vector<std::uint32_t>> starts_;  // rule -> position of each alternative's start
  std::vector<bool> nullable_;                      // rule -> derives the empty sequence
  std::int32_t sentence_ = -1;
  ItemSet first_;  // the set before the first word, the same for every sentence
};

}  // namespace tavrel::transcriber::linux_backend
