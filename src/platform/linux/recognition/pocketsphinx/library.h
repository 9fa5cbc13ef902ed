// The decoder's way into pocketsphinx: its command lines, its log, and every call that may fail to
// allocate, made so that a failed allocation comes back as a failure instead of ending the
// process.
//
// The library's jump target for a failed allocation is one for the whole process, so the calls
// made through here take turns, process-wide, for as long as the guard is on (the default).
// Decoders used one at a time, as the programs use theirs, never wait; a tool that decodes on
// many threads at once and may end on a failed allocation turns the guard off before it creates
// any decoder, and its decoders then run side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ps_decoder_s;
struct cmd_ln_s;

namespace tavrel::transcriber::linux_backend {

// Whether the calls below catch the library's failed allocations (on by default). Set it only
// while no decoder exists.
void setSphinxAllocationGuard(bool on);

namespace sphinx_library {

// The library logs to standard error from its first call on; switched off process-wide, once.
void silenceLog();

// Sets an argument of a decoder's command line, replacing one of the same name.
void setArgument(std::vector<std::string>* arguments, const std::string& name,
                 const std::string& value);

// Each returns what the library returned, or nothing when it ran out of memory. A decoder that ran
// out of memory inside a call may be left half changed: it is used no more, nor freed.
std::optional<cmd_ln_s*> parseArguments(std::vector<std::string> arguments);
std::optional<ps_decoder_s*> init(cmd_ln_s* config);
std::optional<int> reinit(ps_decoder_s* decoder, cmd_ln_s* config);
// Freeing a decoder allocates too (it walks its tables with iterators of its own): when that runs
// out of memory, what is left of the decoder is lost, and the process goes on.
std::optional<int> free(ps_decoder_s* decoder);
std::optional<int> startStream(ps_decoder_s* decoder);
std::optional<int> startUtterance(ps_decoder_s* decoder);
std::optional<int> processRaw(ps_decoder_s* decoder, const std::int16_t* samples,
                              std::size_t count);
std::optional<int> endUtterance(ps_decoder_s* decoder);
// `count` samples decoded as one whole utterance: started, fed (when there are any) and ended.
// Negative when the library refused a step (the utterance is ended all the same), nothing when it
// ran out of memory.
std::optional<int> decodeUtterance(ps_decoder_s* decoder, const std::int16_t* samples,
                                   std::size_t count);
// The best hypothesis as the library gives it (null for none).
std::optional<const char*> hypothesis(ps_decoder_s* decoder);
// The hypotheses of the last utterance's lattice, best first, as the library gives their texts
// (null for an empty one) and path scores: each handed to `take` until it returns true or `limit`
// have been. Whether `take` took one; nothing when the library ran out of memory.
std::optional<bool> nbest(ps_decoder_s* decoder, std::size_t limit,
                          const std::function<bool(const char*, int)>& take);
// A hypothesis of the library as words separated by single spaces: sentence markers ("<s>",
// "</s>"), fillers ("<sil>", "[NOISE]", "++...++") and the marks of pronunciation variants
// ("word(2)") left out, whatever spacing the search leaves; "" for null.
std::string wordsOf(const char* hypothesis);
// The best hypothesis (null for none) and its path score.
std::optional<std::pair<const char*, int>> scoredHypothesis(ps_decoder_s* decoder);
// The phones of the words, separated by single spaces, in the dictionary's first pronunciation
// of each; a word the dictionary lacks counts none.
std::optional<int> phonesOf(ps_decoder_s* decoder, const std::string& words);
// The log posterior probability of the best hypothesis, in the library's log units (0 is sure).
std::optional<int> posterior(ps_decoder_s* decoder);
// Adds a search to the decoder under `name`: a phone loop over the phone language model at
// `path`, or a word search over the n-gram model at `path`. The library's own result: negative
// when it refuses the file.
std::optional<int> addPhoneLoopSearch(ps_decoder_s* decoder, const std::string& name,
                                      const std::string& path);
// A word search of its own settings: the library reads a word search's beams and limits from the
// decoder's configuration once, when it makes the search, so `settings` (name and value, from
// kWordSearchOwnSettings alone) are set for that moment and put back after it; the decoder's
// other searches keep theirs. A name outside that list, or a -beam above 1e-12 (which the
// library's pruning would divide by zero with), is refused (-1) before the library sees it.
std::optional<int> addWordSearch(ps_decoder_s* decoder, const std::string& name,
                                 const std::string& path,
                                 const std::vector<std::pair<std::string, double>>& settings = {});
// The settings a word search takes as its own, and whether each is a count (an integer in the
// configuration; the rest are real numbers). Not among them: whether the search has a first and a
// second pass, which also decides whether the acoustic model keeps the whole utterance's features
// for every search of the decoder.
struct WordSearchSetting {
  const char* name;
  bool count;
};
inline constexpr WordSearchSetting kWordSearchOwnSettings[] = {
    {"-beam", false},       {"-wbeam", false},       {"-pbeam", false},        {"-lpbeam", false},
    {"-lponlybeam", false}, {"-fwdflatbeam", false}, {"-fwdflatwbeam", false}, {"-maxwpf", true},
    {"-maxhmmpf", true},    {"-fwdflatefwid", true}, {"-fwdflatsfwin", true}};

}  // namespace sphinx_library
}  // namespace tavrel::transcriber::linux_backend
