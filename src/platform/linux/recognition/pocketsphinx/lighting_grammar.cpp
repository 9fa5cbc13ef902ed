#include "lighting_grammar.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace tavrel::transcriber::linux_backend {
namespace {

// What the generator strips and splits on (ASCII's white space, as Python's str.strip() and
// str.split() take it).
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

std::string_view stripped(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < s.size()) {
    while (at < s.size() && isSpace(s[at])) ++at;
    std::size_t end = at;
    while (end < s.size() && !isSpace(s[end])) ++end;
    if (end > at) words.push_back(s.substr(at, end - at));
    at = end;
  }
  return words;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || isDigit(c) || c == '_';
}

// The alternative without its weight ("3* words", "0.5*words"): digits, optionally a point and
// more digits, then "*" and any white space.
std::string_view withoutWeight(std::string_view alternative) {
  std::size_t at = 0;
  while (at < alternative.size() && isDigit(alternative[at])) ++at;
  if (at == 0) return alternative;
  if (at + 1 < alternative.size() && alternative[at] == '.' && isDigit(alternative[at + 1])) {
    ++at;
    while (at < alternative.size() && isDigit(alternative[at])) ++at;
  }
  if (at >= alternative.size() || alternative[at] != '*') return alternative;
  ++at;
  while (at < alternative.size() && isSpace(alternative[at])) ++at;
  return alternative.substr(at);
}

// The grammar's lines as the generator reads text: a line ends at "\n", "\r\n" or "\r".
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    lines.push_back(text.substr(at, end - at));
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      ++end;
    }
    at = end + 1;
  }
  return lines;
}

struct ParsedRule {
  std::string name;
  std::vector<std::vector<std::string>> alternatives;  // each its tokens; empty: "~"
};

}  // namespace

std::optional<LightingGrammar> LightingGrammar::parse(std::string_view text, std::string* error) {
  auto refuse = [error](std::string description) -> std::optional<LightingGrammar> {
    if (error != nullptr) *error = std::move(description);
    return std::nullopt;
  };

  std::vector<ParsedRule> rules;
  std::unordered_map<std::string, std::int32_t> ruleIndex;
  std::size_t number = 0;
  for (std::string_view raw : linesOf(text)) {
    ++number;
    const std::string_view line = stripped(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    std::size_t nameEnd = 0;
    while (nameEnd < line.size() && isNameCharacter(line[nameEnd])) ++nameEnd;
    std::size_t colon = nameEnd;
    while (colon < line.size() && isSpace(line[colon])) ++colon;
    std::string_view body;
    if (nameEnd > 0 && colon < line.size() && line[colon] == ':') {
      std::string name(line.substr(0, nameEnd));
      if (ruleIndex.count(name) != 0) {
        return refuse("line " + std::to_string(number) + ": rule " + name + " is defined twice");
      }
      ruleIndex.emplace(name, static_cast<std::int32_t>(rules.size()));
      rules.push_back({std::move(name), {}});
      body = line.substr(colon + 1);
    } else if (line.front() == '|' && !rules.empty()) {
      body = line;
    } else {
      return refuse("line " + std::to_string(number) +
                    ": expected 'name: ...' or a line starting with '|'");
    }
    ParsedRule& rule = rules.back();
    std::size_t at = 0;
    for (;;) {
      const std::size_t bar = body.find('|', at);
      const std::string_view alternative =
          withoutWeight(stripped(body.substr(at, bar == std::string_view::npos ? bar : bar - at)));
      // An alternative with nothing in it (as between "||") is no alternative; "~" is the empty
      // one.
      std::vector<std::string> tokens;
      if (alternative != "~") {
        for (std::string_view token : splitWords(alternative)) tokens.emplace_back(token);
      }
      if (!tokens.empty() || alternative == "~") {
        // The same alternative twice derives nothing more; only the generator's odds differ.
        if (std::find(rule.alternatives.begin(), rule.alternatives.end(), tokens) ==
            rule.alternatives.end()) {
          rule.alternatives.push_back(std::move(tokens));
        }
      }
      if (bar == std::string_view::npos) break;
      at = bar + 1;
    }
  }

  LightingGrammar grammar;
  grammar.starts_.resize(rules.size());
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (rules[r].alternatives.empty()) {
      return refuse("rule " + rules[r].name + " has no alternatives");
    }
    for (const auto& tokens : rules[r].alternatives) {
      grammar.starts_[r].push_back(static_cast<std::uint32_t>(grammar.symbols_.size()));
      for (const std::string& token : tokens) {
        Symbol symbol = 0;
        if (token.front() == '$') {
          const auto rule = ruleIndex.find(token.substr(1));
          if (rule == ruleIndex.end()) {
            return refuse("rule " + rules[r].name + " refers to the unknown rule " + token);
          }
          symbol = -rule->second - 1;
        } else {
          symbol = grammar.wordIndex_
                       .emplace(token, static_cast<std::int32_t>(grammar.wordIndex_.size()))
                       .first->second;
        }
        grammar.symbols_.push_back(symbol);
        grammar.ruleAt_.push_back(static_cast<std::int32_t>(r));
      }
      grammar.symbols_.push_back(kEnd);
      grammar.ruleAt_.push_back(static_cast<std::int32_t>(r));
    }
  }
  const auto sentence = ruleIndex.find("sentence");
  if (sentence == ruleIndex.end()) return refuse("no rule 'sentence'");
  grammar.sentence_ = sentence->second;
  grammar.finish();
  return grammar;
}

void LightingGrammar::finish() {
  // A rule is nullable when one of its alternatives holds only nullable rules; repeated until
  // nothing changes.
  nullable_.assign(starts_.size(), false);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t r = 0; r < starts_.size(); ++r) {
      if (nullable_[r]) continue;
      for (std::uint32_t position : starts_[r]) {
        while (isRule(symbols_[position]) &&
               nullable_[static_cast<std::size_t>(ruleOf(symbols_[position]))]) {
          ++position;
        }
        if (symbols_[position] == kEnd) {
          nullable_[r] = true;
          changed = true;
          break;
        }
      }
    }
  }
  std::vector<const ItemSet*> chart;
  for (std::uint32_t position : starts_[static_cast<std::size_t>(sentence_)]) {
    first_.items.push_back({position, 0});
  }
  close(chart, first_, 0);
}

// Earley's recogniser, with nullable rules stepped over as they are predicted (Aycock and
// Horspool), so that an empty alternative completes the items waiting for it wherever they sit
// in the set.
void LightingGrammar::close(std::vector<const ItemSet*>& chart, ItemSet& set,
                            std::uint32_t at) const {
  std::unordered_set<std::uint64_t> seen;
  const auto key = [](const Item& item) {
    return (static_cast<std::uint64_t>(item.position) << 32) | item.origin;
  };
  for (const Item& item : set.items) seen.insert(key(item));
  const auto add = [&](Item item) {
    if (seen.insert(key(item)).second) set.items.push_back(item);
  };
  for (std::size_t i = 0; i < set.items.size(); ++i) {
    const Item item = set.items[i];
    const Symbol symbol = symbols_[item.position];
    if (symbol == kEnd) {
      const std::int32_t rule = ruleAt_[item.position];
      const ItemSet& from = item.origin == at ? set : *chart[item.origin];
      const auto waiting = from.waiting.find(rule);
      if (waiting == from.waiting.end()) continue;
      for (std::size_t w = 0; w < waiting->second.size(); ++w) {
        const Item waiter = from.items[waiting->second[w]];
        add({waiter.position + 1, waiter.origin});
      }
    } else if (isRule(symbol)) {
      const std::int32_t rule = ruleOf(symbol);
      std::vector<std::uint32_t>& waiters = set.waiting[rule];
      const bool predicted = !waiters.empty();
      waiters.push_back(static_cast<std::uint32_t>(i));
      if (!predicted) {
        for (std::uint32_t start : starts_[static_cast<std::size_t>(rule)]) add({start, at});
      }
      if (nullable_[static_cast<std::size_t>(rule)]) add({item.position + 1, item.origin});
    }
  }
}

bool LightingGrammar::accepts(std::string_view words) const {
  std::vector<Symbol> sentence;
  for (std::string_view word : splitWords(words)) {
    const auto known = wordIndex_.find(std::string(word));
    if (known == wordIndex_.end()) return false;
    sentence.push_back(known->second);
  }
  std::vector<ItemSet> sets(sentence.size());
  std::vector<const ItemSet*> chart = {&first_};
  for (std::size_t at = 0; at < sentence.size(); ++at) {
    ItemSet& next = sets[at];
    for (const Item& item : chart[at]->items) {
      if (symbols_[item.position] == sentence[at])
        next.items.push_back({item.position + 1, item.origin});
    }
    if (next.items.empty()) return false;
    chart.push_back(&next);
    close(chart, next, static_cast<std::uint32_t>(at + 1));
  }
  const ItemSet& last = *chart.back();
  return std::any_of(last.items.begin(), last.items.end(), [this](const Item& item) {
    return item.origin == 0 && symbols_[item.position] == kEnd &&
           ruleAt_[item.position] == sentence_;
  });
}

}  // namespace tavrel::transcriber::linux_backend
