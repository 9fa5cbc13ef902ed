// Three jobs on n-gram models through the recogniser's own library, so that the results are what
// the decoder reads:
//
//   lm_tool words <model.lm.bin> <dictionary> <count> <out.txt>
//     lists the most probable words of a general English model that also have a pronunciation in
//     the dictionary: lines "word log10-probability", most probable first. These words keep the
//     lighting model open to speech outside its corpus.
//   lm_tool binary <model.arpa> <out.lm.bin>
//     writes the model in the binary form, which loads several times faster than ARPA text.
//   lm_tool restrict <model.lm.bin> <dictionary> <out.arpa>
//     writes, as ARPA text, the part of a general model that a search over the dictionary's words
//     can ever ask about: the n-grams of those words alone, with the probabilities and back-off
//     weights the library gives them, so that every such question scores as in the whole model.
//     A search loads it in a fraction of the time (the library indexes every word of a model it
//     loads, 72,547 in the general English one).
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrel::lighting_model {
namespace {

// Plain lower-case words, with an apostrophe inside at most ("don't"); no markers or symbols.
bool plainWord(const std::string& w) {
  if (w.empty() || w.front() == '\'' || w.back() == '\'') return false;
  return std::all_of(w.begin(), w.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '\''; });
}

int fail(const std::string& message) {
  std::cerr << "lm_tool: " << message << "\n";
  return 1;
}

// One model as loaded from a file, null when the library refused it. Every thread of `restrict`
// loads its own, as the library keeps the last history's back-off weights inside the model and
// scoring from two threads at once would mix them.
struct LoadedModel {
  logmath_t* lmath = logmath_init(1.0001, 0, 0);
  ngram_model_t* model = nullptr;
  explicit LoadedModel(const char* path, ngram_file_type_t type = NGRAM_AUTO) {
    model = ngram_model_read(nullptr, path, type, lmath);
  }
  ~LoadedModel() {
    if (model != nullptr) ngram_model_free(model);
    logmath_free(lmath);
  }
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;
  // The model's log probability of `word` after `history` (most recent first), and the number of
  // words of an n-gram that the model holds and used for it.
  std::pair<int32, int32> prob(int32 word, std::initializer_list<int32> history) const {
    // No allocation: the tool asks this a hundred million times. A trigram model reads two words.
    int32 h[2] = {0, 0};
    const std::size_t n = std::min<std::size_t>(history.size(), 2);
    std::copy_n(history.begin(), n, h);
    int32 used = 0;
    const int32 p = ngram_ng_prob(model, word, h, static_cast<int32>(n), &used);
    return {p, used};
  }
};

int binary(const char* arpaPath, const char* outPath) {
  const LoadedModel arpa(arpaPath, NGRAM_ARPA);
  if (arpa.model == nullptr) return fail(std::string("cannot load ") + arpaPath);
  return ngram_model_write(arpa.model, outPath, NGRAM_BIN) == 0
             ? 0
             : fail(std::string("cannot write ") + outPath);
}

int words(char** argv) {
  std::unordered_set<std::string> pronounced;
  {
    std::ifstream dict(argv[2]);
    if (!dict) return fail(std::string("cannot read ") + argv[2]);
    for (std::string line; std::getline(dict, line);) {
      const std::string word = line.substr(0, line.find_first_of(" \t("));
      pronounced.insert(word);
    }
  }
  const LoadedModel general(argv[1]);
  ngram_model_t* model = general.model;
  if (model == nullptr) return fail(std::string("cannot load ") + argv[1]);
  std::vector<std::pair<double, std::string>> words;
  const auto size = static_cast<int32>(ngram_model_get_counts(model)[0]);
  for (int32 wid = 0; wid < size; ++wid) {
    const char* word = ngram_word(model, wid);
    if (word == nullptr || !plainWord(word) || !pronounced.count(word)) continue;
    const int32 score =
        ngram_score_to_prob(model, ngram_score(model, word, static_cast<const char*>(nullptr)));
    words.emplace_back(logmath_log_to_ln(general.lmath, score) / std::log(10.0), word);
  }
  std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  words.resize(std::min(words.size(), static_cast<std::size_t>(std::stoul(argv[3]))));
  std::ofstream out(argv[4]);
  for (const auto& [log10p, word] : words) out << word << " " << log10p << "\n";
  return out ? 0 : fail(std::string("cannot write ") + argv[4]);
}

struct Bigram {
  std::size_t first, second;  // indices into the kept words
  int32 prob = 0, backoff = 0;
};

int restrictToDictionary(char** argv) {
  std::set<std::string> dictionary = {"<s>", "</s>"};
  {
    std::ifstream dict(argv[2]);
    if (!dict) return fail(std::string("cannot read ") + argv[2]);
    for (std::string line; std::getline(dict, line);) {
      if (!line.empty()) dictionary.insert(line.substr(0, line.find_first_of(" \t(")));
    }
  }
  const LoadedModel whole(argv[1]);
  if (whole.model == nullptr) return fail(std::string("cannot load ") + argv[1]);
  std::vector<int32> ids;
  for (const std::string& word : dictionary) {
    const int32 id = ngram_wid(whole.model, word.c_str());
    if (id != ngram_unknown_wid(whole.model)) ids.push_back(id);
  }
  const int32 start = ngram_wid(whole.model, "<s>");
  const std::size_t n = ids.size();

  // Unigrams, with the back-off weight of each as a history: what a word the model does not
  // follow it with scores above its own probability. "<s>" is never a word to score.
  std::vector<int32> unigram(n), unigramBackoff(n, 0);
  std::vector<Bigram> bigrams;
  for (std::size_t i = 0; i < n; ++i) unigram[i] = whole.prob(ids[i], {}).first;
  for (std::size_t i = 0; i < n; ++i) {
    bool backoffKnown = false;
    for (std::size_t j = 0; j < n; ++j) {
      const auto [p, used] = whole.prob(ids[j], {ids[i]});
      if (used == 2) {
        bigrams.push_back({i, j, p, 0});
      } else if (!backoffKnown && ids[j] != start) {
        unigramBackoff[i] = p - unigram[j];
        backoffKnown = true;
      }
    }
  }
  std::vector<std::vector<std::size_t>> followers(n);
  for (const Bigram& b : bigrams) followers[b.first].push_back(b.second);

  // Trigrams and the bigrams' back-off weights, the bigrams shared out among threads. A trigram
  // "a b c" of a model built the usual way implies the bigram "b c", so only b's followers are
  // tried as c.
  struct Share {
    std::vector<std::string> trigrams;
    bool failed = false;
  };
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Share> shares(threads);
  {
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const LoadedModel own(argv[1]);
        Share& share = shares[t];
        if (own.model == nullptr) {
          share.failed = true;
          return;
        }
        char line[512];
        for (std::size_t k = t; k < bigrams.size(); k += threads) {
          Bigram& b = bigrams[k];
          const int32 h[2] = {ids[b.second], ids[b.first]};
          bool backoffKnown = false;
          // The weight of "a b" as a history: what a word that does not continue it scores,
          // less that word's score after b alone.
          auto backOff = [&](std::size_t c, int32 p) {
            b.backoff = p - own.prob(ids[c], {h[0]}).first;
            backoffKnown = true;
          };
          for (const std::size_t c : followers[b.second]) {
            const auto [p, used] = own.prob(ids[c], {h[0], h[1]});
            if (used == 3) {
              std::snprintf(line, sizeof line, "%.7f %s %s %s", logmath_log_to_log10(own.lmath, p),
                            ngram_word(own.model, h[1]), ngram_word(own.model, h[0]),
                            ngram_word(own.model, ids[c]));
              share.trigrams.emplace_back(line);
            } else if (!backoffKnown && ids[c] != start) {
              backOff(c, p);
            }
          }
          // Every follower of b continued "a b": the weight from any other word.
          for (std::size_t c = 0; !backoffKnown && c < n; ++c) {
            if (ids[c] == start) continue;
            const auto [p, used] = own.prob(ids[c], {h[0], h[1]});
            if (used < 3) backOff(c, p);
          }
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
  }
  std::size_t trigramCount = 0;
  for (const Share& share : shares) {
    if (share.failed) return fail(std::string("cannot load ") + argv[1]);
    trigramCount += share.trigrams.size();
  }

  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(argv[3], "w"), &std::fclose);
  if (!out) return fail(std::string("cannot write ") + argv[3]);
  auto log10Of = [&](int32 p) { return logmath_log_to_log10(whole.lmath, p); };
  std::fprintf(out.get(), "\\data\\\nngram 1=%zu\nngram 2=%zu\nngram 3=%zu\n\n\\1-grams:\n", n,
               bigrams.size(), trigramCount);
  for (std::size_t i = 0; i < n; ++i) {
    std::fprintf(out.get(), "%.7f %s %.7f\n", log10Of(unigram[i]), ngram_word(whole.model, ids[i]),
                 log10Of(unigramBackoff[i]));
  }
  std::fprintf(out.get(), "\n\\2-grams:\n");
  for (const Bigram& b : bigrams) {
    std::fprintf(out.get(), "%.7f %s %s %.7f\n", log10Of(b.prob),
                 ngram_word(whole.model, ids[b.first]), ngram_word(whole.model, ids[b.second]),
                 log10Of(b.backoff));
  }
  std::fprintf(out.get(), "\n\\3-grams:\n");
  for (const Share& share : shares) {
    for (const std::string& line : share.trigrams) std::fprintf(out.get(), "%s\n", line.c_str());
  }
  std::fprintf(out.get(), "\n\\end\\\n");
  return std::ferror(out.get()) == 0 ? 0 : fail(std::string("cannot write ") + argv[3]);
}

// The tool's whole run, from its command line to its exit status.
int run(int argc, char** argv) {
  // The library logs its progress to standard error; the exit status alone reports here.
  err_set_logfp(nullptr);
  const std::string job = argc > 1 ? argv[1] : "";
  if (job == "words" && argc == 6) return words(argv + 1);
  if (job == "binary" && argc == 4) return binary(argv[2], argv[3]);
  if (job == "restrict" && argc == 5) return restrictToDictionary(argv + 1);
  return fail(
      "usage: lm_tool words <model.lm.bin> <dictionary> <count> <out.txt>\n"
      "       lm_tool binary <model.arpa> <out.lm.bin>\n"
      "       lm_tool restrict <model.lm.bin> <dictionary> <out.arpa>");
}

}  // namespace
}  // namespace tavrel::lighting_model

int main(int argc, char** argv) {
  return tavrel::lighting_model::run(argc, argv);
}
