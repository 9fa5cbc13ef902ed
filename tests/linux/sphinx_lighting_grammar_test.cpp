// The lighting grammar as a recogniser. On a small fixture: empty alternatives, nested and
// recursive rules, weights, continuation lines and comments, and the malformed grammars it
// refuses; each fixture is also handed to the corpus generator, which must take and refuse the
// same ones, and every sentence the generator draws from a grammar is one the recogniser accepts.
// On the real grammar: sentences it must accept and sentences it must refuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pocketsphinx/lighting_grammar.h"

namespace tavrel::transcriber::linux_backend {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder of the test's own, removed with it.
class Scratch {
 public:
  Scratch()
      : root_(fs::temp_directory_path() / ("lighting_grammar_" + std::to_string(::getpid()))) {
    fs::create_directories(root_);
  }
  ~Scratch() { fs::remove_all(root_); }
  fs::path write(const std::string& name, const std::string& text) const {
    const fs::path file = root_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Runs the corpus generator on `grammar`; its sentences, or nothing when it refuses the grammar.
std::optional<std::vector<std::string>> generated(const Scratch& scratch, const fs::path& grammar,
                                                  int count) {
  const fs::path out = scratch.root() / "corpus.txt";
  fs::remove(out);
  const std::string command = std::string(TAVREL_PYTHON) + " -B " + TAVREL_CORPUS_GENERATOR +
                              " --grammar " + grammar.string() + " --count " +
                              std::to_string(count) + " --seed 7 --out " + out.string() +
                              " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::vector<std::string> sentences;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) sentences.push_back(line);
  return sentences;
}

// ---------------------------------------------------------------------------------------------
// The fixture: every form the generator reads.

constexpr const char* kFixture =
    "# A comment line, and a blank one after it.\n"
    "\n"
    "sentence: $greeting $list | 2* go $maybe_now   # weights, and a comment after the rule\n"
    "        | 0.5*count $digits\n"
    "        | start $nested end | 3* | sum $sum\n"
    "greeting: hello | ~\n"
    "list: item | $list and item\n"
    "digits: $digit $digits | $digit\n"
    "digit: one | two\n"
    "maybe_now: ~ | now\n"
    "nested: $inner $outer\n"
    "inner: ~ | x\n"
    "outer: $inner\n"
    "# Left recursion hidden behind a rule that can be empty.\n"
    "sum: $maybe_now $sum plus | one\n";

struct SentenceCase {
  const char* words;
  bool accepted;
};

TEST(LightingGrammar, FixtureSentences) {
  std::string error;
  const auto grammar = LightingGrammar::parse(kFixture, &error);
  ASSERT_TRUE(grammar.has_value()) << error;
  const SentenceCase cases[] = {
      {"hello item", true},
      {"item", true},                    // an empty rule at the start
      {"item and item and item", true},  // left recursion
      {"hello item and", false},
      {"and item", false},
      {"go", true},  // an empty rule at the end
      {"go now", true},
      {"go now now", false},
      {"count one two one", true},  // right recursion, after a weight with no space
      {"count", false},
      {"start end", true},  // rules empty through other rules
      {"start x end", true},
      {"start x x end", true},
      {"start x x x end", false},
      {"sum one", true},
      {"sum one plus plus", true},
      {"sum now now one plus plus", true},
      {"sum now one plus now plus", false},
      {"sum plus", false},
      {"", false},         // "sentence" cannot be empty here
      {"2* go", false},    // a weight is no word
      {"3*", false},       // nor is a weight with nothing after it an alternative
      {"$list", false},    // nor is a reference
      {"goodbye", false},  // a word the grammar does not know
      {"hello", false},
  };
  for (const SentenceCase& c : cases) {
    EXPECT_EQ(grammar->accepts(c.words), c.accepted) << '"' << c.words << '"';
  }
}

TEST(LightingGrammar, EmptySentence) {
  const auto grammar = LightingGrammar::parse("sentence: ~ | $a go\na: ~\n");
  ASSERT_TRUE(grammar.has_value());
  EXPECT_TRUE(grammar->accepts(""));
  EXPECT_TRUE(grammar->accepts("go"));
  EXPECT_FALSE(grammar->accepts("go go"));
}

// Windows and old Mac line ends are line ends to the generator too.
TEST(LightingGrammar, LineEnds) {
  for (const char* end : {"\r\n", "\r"}) {
    const std::string text =
        std::string("sentence: go $what") + end + "  | stop" + end + "what: ~ | now # later" + end;
    const auto grammar = LightingGrammar::parse(text);
    ASSERT_TRUE(grammar.has_value());
    EXPECT_TRUE(grammar->accepts("go now"));
    EXPECT_TRUE(grammar->accepts("stop"));
    EXPECT_FALSE(grammar->accepts("later"));
  }
}

TEST(LightingGrammar, TheGeneratorsSentencesAreAccepted) {
  const Scratch scratch;
  const fs::path file = scratch.write("fixture.grammar", kFixture);
  const auto sentences = generated(scratch, file, 500);
  ASSERT_TRUE(sentences.has_value()) << "the generator refused the fixture";
  const auto grammar = LightingGrammar::parse(kFixture);
  ASSERT_TRUE(grammar.has_value());
  for (const std::string& sentence : *sentences) {
    EXPECT_TRUE(grammar->accepts(sentence)) << sentence;
  }
}

struct MalformedCase {
  const char* name;
  const char* text;
  const char* error;  // the whole description
};

TEST(LightingGrammar, MalformedGrammarsAreRefusedAsTheGeneratorRefusesThem) {
  const MalformedCase cases[] = {
      {"defined twice", "sentence: go\n# again:\nsentence: stop\n",
       "line 3: rule sentence is defined twice"},
      {"unknown rule", "sentence: go $where\n", "rule sentence refers to the unknown rule $where"},
      {"reference without a name", "sentence: go $\n",
       "rule sentence refers to the unknown rule $"},
      {"no sentence", "command: go | stop\n", "no rule 'sentence'"},
      {"empty grammar", "# nothing\n", "no rule 'sentence'"},
      {"no alternatives", "sentence: go | $empty\nempty:\n", "rule empty has no alternatives"},
      {"only empty alternatives", "sentence: | 2* |\n", "rule sentence has no alternatives"},
      {"continuation before any rule", "  | go\nsentence: go\n",
       "line 1: expected 'name: ...' or a line starting with '|'"},
      {"a line of neither form", "sentence: go\n  stop\n",
       "line 2: expected 'name: ...' or a line starting with '|'"},
      {"a name in capitals", "Sentence: go\n",
       "line 1: expected 'name: ...' or a line starting with '|'"},
  };
  const Scratch scratch;
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(LightingGrammar::parse(c.text, &error).has_value());
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(generated(scratch, scratch.write("malformed.grammar", c.text), 1).has_value())
        << "the generator takes it";
  }
}

// ---------------------------------------------------------------------------------------------
// The real grammar, the source of the language model's corpus.

class RealGrammar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    grammar_ = new std::optional<LightingGrammar>(
        LightingGrammar::parse(readAll(TAVREL_LIGHTING_GRAMMAR), &error));
    ASSERT_TRUE(grammar_->has_value()) << error;
  }
  static void TearDownTestSuite() { delete grammar_; }
  static std::optional<LightingGrammar>* grammar_;
};

std::optional<LightingGrammar>* RealGrammar::grammar_ = nullptr;

TEST_F(RealGrammar, Instructions) {
  ASSERT_TRUE(grammar_->has_value());
  const LightingGrammar& grammar = **grammar_;
  const SentenceCase cases[] = {
      {"channel five at fifty percent", true},
      {"go to cue twelve", true},
      {"fade channel nine out in three seconds", true},
      {"please group three at half", true},
      {"cue twelve point five", true},
      {"channel one hundred and twenty at full", true},
      {"blackout", true},
      {"record cue seven", true},
      {"channel five at fifty percent thanks", true},
      {"channel five at fifty and go", true},
      // Forms taken out of the grammar again: with them recorded speech lost words ("the" put
      // before a word, "at" heard as "act"), and the development lists gained nothing. A form
      // added again is measured on recorded speech first.
      {"go straight to cue four", false},
      {"load up cue nine", false},
      {"go back one", false},
      {"record this as cue two", false},
      {"record that as preset three", false},
      {"update cue five with this", false},
      {"blackout the stage", false},
      {"release all the channels", false},
      {"turn all the channels off", false},
      // Misheard forms that the language model lets through and the grammar does not.
      {"channel five act fifty percent", false},
      {"channel five at fifty percent percent", false},
      {"go to to cue twelve", false},
      {"at at", false},
      {"channel channel five", false},
      {"five channel at", false},
      // Ordinary speech, and nothing at all.
      {"hello can you hear me", false},
      {"what time is it", false},
      {"", false},
  };
  for (const SentenceCase& c : cases) {
    EXPECT_EQ(grammar.accepts(c.words), c.accepted) << '"' << c.words << '"';
  }
}

TEST_F(RealGrammar, TheGeneratorsSentencesAreAccepted) {
  ASSERT_TRUE(grammar_->has_value());
  const Scratch scratch;
  const auto sentences = generated(scratch, TAVREL_LIGHTING_GRAMMAR, 3000);
  ASSERT_TRUE(sentences.has_value());
  ASSERT_EQ(sentences->size(), 3000u);
  for (const std::string& sentence : *sentences) {
    EXPECT_TRUE((*grammar_)->accepts(sentence)) << sentence;
  }
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
