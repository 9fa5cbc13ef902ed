// Two jobs on n-gram models through the recogniser's own library, so that the results are what the
// decoder reads:
//
//   lm_tool words <model.lm.bin> <dictionary> <count> <out.txt>
//     lists the most probable words of a general English model that also have a pronunciation in
//     the dictionary: lines "word log10-probability", most probable first. These words keep the
//     lighting model open to speech outside its corpus.
//   lm_tool binary <model.arpa> <out.lm.bin>
//     writes the model in the binary form, which loads several times faster than ARPA text.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <string>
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

int binary(const char* arpaPath, const char* outPath) {
  logmath_t* lmath = logmath_init(1.0001, 0, 0);
  ngram_model_t* model = ngram_model_read(nullptr, arpaPath, NGRAM_ARPA, lmath);
  logmath_free(lmath);
  if (model == nullptr) return fail(std::string("cannot load ") + arpaPath);
  const int written = ngram_model_write(model, outPath, NGRAM_BIN);
  ngram_model_free(model);
  return written == 0 ? 0 : fail(std::string("cannot write ") + outPath);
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
  logmath_t* lmath = logmath_init(1.0001, 0, 0);
  ngram_model_t* model = ngram_model_read(nullptr, argv[1], NGRAM_AUTO, lmath);
  if (model == nullptr) {
    logmath_free(lmath);
    return fail(std::string("cannot load ") + argv[1]);
  }
  std::vector<std::pair<double, std::string>> words;
  const auto size = static_cast<int32>(ngram_model_get_counts(model)[0]);
  for (int32 wid = 0; wid < size; ++wid) {
    const char* word = ngram_word(model, wid);
    if (word == nullptr || !plainWord(word) || !pronounced.count(word)) continue;
    const int32 score =
        ngram_score_to_prob(model, ngram_score(model, word, static_cast<const char*>(nullptr)));
    words.emplace_back(logmath_log_to_ln(lmath, score) / std::log(10.0), word);
  }
  ngram_model_free(model);
  logmath_free(lmath);  // the model held a reference of its own
  std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  words.resize(std::min(words.size(), static_cast<std::size_t>(std::stoul(argv[3]))));
  std::ofstream out(argv[4]);
  for (const auto& [log10p, word] : words) out << word << " " << log10p << "\n";
  return out ? 0 : fail(std::string("cannot write ") + argv[4]);
}

// The tool's whole run, from its command line to its exit status.
int run(int argc, char** argv) {
  // The library logs its progress to standard error; the exit status alone reports here.
  err_set_logfp(nullptr);
  const std::string job = argc > 1 ? argv[1] : "";
  if (job == "words" && argc == 6) return words(argv + 1);
  if (job == "binary" && argc == 4) return binary(argv[2], argv[3]);
  return fail(
      "usage: lm_tool words <model.lm.bin> <dictionary> <count> <out.txt>\n"
      "       lm_tool binary <model.arpa> <out.lm.bin>");
}

}  // namespace
}  // namespace tavrel::lighting_model

int main(int argc, char** argv) {
  return tavrel::lighting_model::run(argc, argv);
}
