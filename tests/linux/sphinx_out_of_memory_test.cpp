// Memory that runs out while the decoder loads or decodes is a failure the decoder reports, never
// the end of the process: the library's own failed allocations jump back to the decoder, which
// refuses the load or the call, and the process goes on to say so. Each case runs in a child
// process whose address space is capped a given amount above what it already uses.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pocketsphinx/decoder.h"
#include "spoken_audio.h"

namespace tavrel::transcriber::linux_backend {
namespace {

// How a child ended: loaded and decoded, or refused with the decoder's error.
enum Outcome { kDecoded = 10, kLoadRefused = 11, kDecodeRefused = 12, kWrongError = 13 };

std::size_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// In a child: the address space capped `margin` bytes above what is in use, then a load of
// `paths` and one utterance. Returns the child's exit status, or -signal when a signal ended it.
int outcomeWithRoomFor(std::size_t margin, const std::vector<std::int16_t>& audio,
                       const SphinxModelPaths& paths) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // The library's own message on a failed allocation goes to standard error; the programs
    // keep that closed, and so does this child.
    std::freopen("/dev/null", "w", stderr);
    const rlim_t cap = addressSpaceInUse() + margin;
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    std::string error;
    auto decoder = SphinxDecoder::create(paths, &error);
    if (!decoder) {
      std::_Exit(error.starts_with("The speech recogniser could not load its models") ||
                         error.empty()
                     ? kLoadRefused
                     : kWrongError);
    }
    bool ok = decoder->startUtterance();
    for (std::size_t at = 0; ok && at < audio.size(); at += 1024) {
      ok = decoder->processRaw(audio.data() + at, std::min<std::size_t>(1024, audio.size() - at));
    }
    ok = ok && decoder->endUtterance();
    if (!ok) std::_Exit(kDecodeRefused);
    std::_Exit(decoder->hypothesis() == "go to cue twelve" ? kDecoded : kWrongError);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The built models; or with a grammar that refuses every hypothesis, so that the final pass also
// walks its whole list of next best ones (and the best one stands).
SphinxModelPaths modelsFor(const char* grammar) {
  SphinxModelPaths paths = sphinxModelPathsIn(TAVREL_TEST_SHARE_DIR);
  if (grammar != nullptr) {
    paths.manifest.clear();
    paths.grammar = grammar;
  }
  return paths;
}

class SphinxOutOfMemory : public ::testing::TestWithParam<const char*> {};

TEST_P(SphinxOutOfMemory, EveryCapEndsInAResultOrARefusal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
  std::string refusing;
  if (GetParam() != nullptr) {
    refusing = (std::filesystem::temp_directory_path() /
                ("sphinx_oom_" + std::to_string(::getpid()) + ".grammar"))
                   .string();
    std::ofstream(refusing) << GetParam();
  }
  const SphinxModelPaths paths = modelsFor(GetParam() != nullptr ? refusing.c_str() : nullptr);
  const auto audio = tavrel::test::spoken("go to cue twelve");
  ASSERT_GT(audio.size(), 16000u) << "espeak-ng and sox are needed";
  int refusals = 0;
  int decoded = 0;
  // From far too little to enough: 1 MB steps through the load (about 24 MB above a test's own
  // use) and the first utterance, each step failing at another allocation, then ample room.
  std::vector<std::size_t> rooms;
  for (std::size_t mb = 0; mb < 32; ++mb) rooms.push_back(mb);
  rooms.push_back(64);
  for (const std::size_t mb : rooms) {
    const int outcome = outcomeWithRoomFor(mb << 20, audio, paths);
    SCOPED_TRACE("room for " + std::to_string(mb) + " MB");
    EXPECT_TRUE(outcome == kDecoded || outcome == kLoadRefused || outcome == kDecodeRefused)
        << "the child ended with " << outcome;
    refusals += outcome == kLoadRefused || outcome == kDecodeRefused;
    decoded += outcome == kDecoded;
  }
  EXPECT_GT(refusals, 0);
  EXPECT_GT(decoded, 0) << "no cap was enough: the steps no longer reach a working load";
  if (!refusing.empty()) std::filesystem::remove(refusing);
}

INSTANTIATE_TEST_SUITE_P(Grammars, SphinxOutOfMemory, ::testing::Values(nullptr, "sentence: zzz\n"),
                         [](const auto& test) {
                           return std::string(test.param == nullptr ? "Built" : "RefusingAll");
                         });

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
