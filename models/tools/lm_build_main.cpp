// Builds the lighting language model: reads the generated corpus (one sentence per line) and an
// optional general word list, and writes the ARPA model and the vocabulary (one word per line).
//
//   lm_build --order 3 --corpus corpus.txt [--general words.txt --general-mass 0.02]
//            --arpa out.arpa --vocab out.vocab [--corpus-vocab out.txt]
//
// The general word list holds lines "word log10-probability".
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "lm_builder.h"

namespace tavrel::lighting_model {
namespace {

int fail(const std::string& message) {
  std::cerr << "lm_build: " << message << "\n";
  return 1;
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

  if (args.count("--general")) {
    std::ifstream general(args["--general"]);
    if (!general) return fail("cannot read " + args["--general"]);
    std::vector<std::pair<std::string, double>> unigrams;
    std::string word;
    for (double log10p; general >> word >> log10p;)
      unigrams.emplace_back(word, std::pow(10.0, log10p));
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
