// Builds the lighting language model: reads the generated corpus (one sentence per line) and an
// optional general word list, and writes the ARPA model and the vocabulary (one word per line).
//
//   lm_build --order 3 --corpus corpus.txt [--general words.txt --general-mass 0.02]
//            [--spellings spellings.map] --arpa out.arpa --vocab out.vocab
//            [--corpus-vocab out.txt]
//
// The general word list holds lines "word log10-probability". The spellings file holds lines
// "chosen: other | other"; no word of an other spelling is taken from the general list, so that
// the general words cannot bring a spelling back that the corpus avoids.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "lm/builder.h"

namespace tavrel::lighting_model {
namespace {

int fail(const std::string& message) {
  std::cerr << "lm_build: " << message << "\n";
  return 1;
}

// Every word of the other spellings in a file of lines "chosen: other | other" ('#' comments).
bool readOtherSpellingWords(const std::string& path, std::set<std::string>* words) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string rest = line.substr(colon + 1);
    std::replace(rest.begin(), rest.end(), '|', ' ');
    std::istringstream others(rest);
    for (std::string w; others >> w;) words->insert(w);
  }
  return true;
}

// The tool's whole run, from its command line to its exit status.
int run(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--corpus", "--arpa", "--vocab"}) {
    if (!args.count(required)) return fail(std::string("missing ") + required);
  }
  const int order = args.count("--order") ? std::atoi(args["--order"].c_str()) : 3;
  tavrel::lighting_model::NgramModelBuilder builder(order);

  std::ifstream corpus(args["--corpus"]);
  if (!corpus) return fail("cannot read " + args["--corpus"]);
  for (std::string line; std::getline(corpus, line);) builder.addLine(line);

  std::set<std::string> otherSpellings;
  if (args.count("--spellings") && !readOtherSpellingWords(args["--spellings"], &otherSpellings)) {
    return fail("cannot read " + args["--spellings"]);
  }
  if (args.count("--general")) {
    std::ifstream general(args["--general"]);
    if (!general) return fail("cannot read " + args["--general"]);
    std::vector<std::pair<std::string, double>> unigrams;
    std::string word;
    for (double log10p; general >> word >> log10p;) {
      if (!otherSpellings.count(word)) unigrams.emplace_back(word, std::pow(10.0, log10p));
    }
    const double mass =
        args.count("--general-mass") ? std::atof(args["--general-mass"].c_str()) : 0.02;
    builder.setGeneralUnigrams(unigrams, mass);
  }

  std::ofstream arpa(args["--arpa"]);
  builder.writeArpa(arpa);
  std::ofstream vocab(args["--vocab"]);
  for (const std::string& w : builder.vocabulary()) vocab << w << "\n";
  if (args.count("--corpus-vocab")) {
    std::ofstream corpusVocab(args["--corpus-vocab"]);
    for (const std::string& w : builder.corpusVocabulary()) corpusVocab << w << "\n";
    if (!corpusVocab) return fail("cannot write " + args["--corpus-vocab"]);
  }
  if (!arpa || !vocab) return fail("cannot write the outputs");
  return 0;
}

}  // namespace
}  // namespace tavrel::lighting_model

int main(int argc, char** argv) {
  return tavrel::lighting_model::run(argc, argv);
}
