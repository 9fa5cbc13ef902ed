// The lighting grammar's say among the final pass's candidates. The model mishears a few lighting
// words in ways that one word's change mends ("Channel 6 and 9" for "channels six and nine",
// "Ring channels" for "bring channels", "except for" for "except four"); when its own text is no
// lighting instruction but such a variant is one, and the model scores the variant nearly as well
// (the mean log-probability of its tokens), the variant is the better reading. Speech that is no
// lighting instruction stays as it was said: no single change makes it one, or the model scores it
// far lower.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::transcriber::linux_backend {

// The model's text with one word changed, for each word of it that one of the mishearings above
// may have changed: capitals and the punctuation around the word are kept.
std::vector<std::string> lightingVariants(std::string_view text);

// How much lower a variant's mean token log-probability (natural log) may be than the model's
// own text's for the grammar to prefer it.
inline constexpr double kGrammarPreferenceMargin = 0.35;

}  // namespace tavrel::transcriber::linux_backend
