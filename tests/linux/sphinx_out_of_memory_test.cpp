// Memory that runs out while the decoder loads or decodes is a failure the decoder reports, never
// the end of the process: the library's own failed allocations jump back to the decoder, which
// refuses the load or the call, and the process goes on to say so. Each case runs in a child
// process whose address space is capped a given amount above what it already uses, or whose
// OpenSSL gets no memory at all for the models' digests.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "pocketsphinx/decoder.h"
#include "refusable_openssl_memory.h"
#include "spoken_audio.h"

namespace tavrel::transcriber::linux_backend {
namespace {

// How a child ended: loaded and decoded, or refused with the decoder's error: the load for want
// of memory (said so), or refused by the library (whose own failed allocations sometimes come
// back as a refusal it does not tell apart), or a call after it.
enum Outcome {
  kDecoded = 10,
  kLoadRefused = 11,
  kDecodeRefused = 12,
  kWrongError = 13,
  kLoadOutOfMemory = 14
};

// Runs `body` in a child process; its exit status, or -signal when a signal ended it.
int inChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // The library's own message on a failed allocation goes to standard error; the programs
    // keep that closed, and so does this child.
    std::freopen("/dev/null", "w", stderr);
    std::_Exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// A load of `paths` as a child sees it end.
std::unique_ptr<SphinxDecoder> load(const SphinxModelPaths& paths, int* refusal) {
  std::string error;
  bool outOfMemory = false;
  auto decoder = SphinxDecoder::create(paths, &error, {}, &outOfMemory);
  if (decoder) return decoder;
  constexpr const char* kLoadFailure = "The speech recogniser could not load its models";
  if (outOfMemory) {
    *refusal = error.starts_with(kLoadFailure) && error.ends_with(": Cannot allocate memory")
                   ? kLoadOutOfMemory
                   : kWrongError;
  } else {
    *refusal = error.starts_with(kLoadFailure) || error.empty() ? kLoadRefused : kWrongError;
  }
  return nullptr;
}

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
  return inChild([&]() -> int {
    const rlim_t cap = addressSpaceInUse() + margin;
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    int refusal = 0;
    auto decoder = load(paths, &refusal);
    if (!decoder) return refusal;
    bool ok = decoder->startUtterance();
    for (std::size_t at = 0; ok && at < audio.size(); at += 1024) {
      ok = decoder->processRaw(audio.data() + at, std::min<std::size_t>(1024, audio.size() - at));
    }
    ok = ok && decoder->endUtterance();
    if (!ok) return kDecodeRefused;
    return decoder->hypothesis() == "go to cue twelve" ? kDecoded : kWrongError;
  });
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
    EXPECT_TRUE(outcome == kDecoded || outcome == kLoadRefused || outcome == kLoadOutOfMemory ||
                outcome == kDecodeRefused)
        << "the child ended with " << outcome;
    refusals += outcome == kLoadRefused || outcome == kLoadOutOfMemory || outcome == kDecodeRefused;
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

// Where memory runs out depends on the layout of the process (the length of the folder the tests
// run from was enough to move it), so the digests are starved on purpose: OpenSSL gets no memory,
// and the model files that it would check read as a machine out of memory, never as files that
// differ from the manifest.
TEST(SphinxOutOfMemory, DigestsWithoutMemoryAreWantOfMemoryNotDamagedModels) {
  ASSERT_TRUE(tavrel::test::openSslMemoryRefusable) << "OpenSSL allocated before the test began";
  const SphinxModelPaths paths = modelsFor(nullptr);
  ASSERT_TRUE(modelFilesReadable(paths)) << "the lighting model has not been built";
  // The load's own digests.
  EXPECT_EQ(inChild([&]() -> int {
              tavrel::test::openSslMemoryRefused = true;
              int refusal = 0;
              return load(paths, &refusal) ? kDecoded : refusal;
            }),
            kLoadOutOfMemory);
  // The general model's, made when an utterance first needs it: no verdict until there is
  // memory for one, and then the right one.
  EXPECT_EQ(inChild([&] {
              std::optional<OpenModelFiles> files = OpenModelFiles::open(paths);
              if (!files) return 2;
              tavrel::test::openSslMemoryRefused = true;
              try {
                (void)files->generalLanguageModelIntact();
                return 3;
              } catch (const std::bad_alloc&) {
              }
              tavrel::test::openSslMemoryRefused = false;
              return files->generalLanguageModelIntact() ? 0 : 4;
            }),
            0);
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
