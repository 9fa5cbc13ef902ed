// The word error rate tool's scoring on its own, for benchmarks that get their transcripts
// elsewhere: each line of standard input holds a reference and a hypothesis separated by a tab;
// each line of standard output the word errors of the hypothesis and the words of the reference,
// after the same normalisation of both sides as sphinx_wer's.
#include <iostream>
#include <string>

#include "wer_text.h"

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    const auto tab = line.find('\t');
    const auto reference = tavrel::wer_text::normalisedWords(line.substr(0, tab));
    const auto hypothesis = tavrel::wer_text::normalisedWords(
        tab == std::string::npos ? std::string() : line.substr(tab + 1));
    std::cout << tavrel::wer_text::wordErrors(reference, hypothesis) << " " << reference.size()
              << "\n";
  }
  return 0;
}
