// The voice profile of an enrolled speaker: where the program looks for it, which files it takes
// for one, and that the decoder really decodes with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pocketsphinx/decoder.h"
#include "spoken_audio.h"

namespace tavrel::transcriber::linux_backend {
namespace {

using Bytes = std::vector<char>;

const std::filesystem::path kShareDir = TAVREL_TEST_SHARE_DIR;
// The model's own means have exactly a profile's shape: a profile that changes nothing.
const std::filesystem::path kStockMeans = std::filesystem::path(kSystemAcousticModel) / "means";

Bytes readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::filesystem::path& file, const Bytes& bytes) {
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

// Offset of the first byte after the text header.
std::size_t bodyOf(const Bytes& bytes) {
  const std::string_view text(bytes.data(), std::min<std::size_t>(bytes.size(), 1024));
  return text.find("endhdr\n") + 7;
}

constexpr std::size_t kValues = 42 * 128 * 3 * 13;

// Writes the checksum that the model's files end with: over every word after the byte-order mark.
void fixChecksum(Bytes* bytes) {
  const std::size_t at = bodyOf(*bytes);
  const std::size_t words = 3 + 3 + 1 + kValues;
  std::uint32_t sum = 0;
  for (std::size_t i = 1; i <= words; ++i) {
    std::uint32_t w = 0;
    std::memcpy(&w, bytes->data() + at + 4 * i, 4);
    sum = ((sum << 20) | (sum >> 12)) + w;
  }
  std::memcpy(bytes->data() + at + 4 * (words + 1), &sum, 4);
}

// The stock means with every value passed through `change`; the checksum fits them again unless
// asked not to.
Bytes stockMeansWith(const std::function<float(float)>& change, bool checksum = true) {
  Bytes bytes = readAll(kStockMeans);
  const std::size_t values = bodyOf(bytes) + 4 * 8;  // mark, three counts, three sizes, count
  for (std::size_t i = 0; i < kValues; ++i) {
    float v = 0.0f;
    std::memcpy(&v, bytes.data() + values + 4 * i, 4);
    v = change(v);
    std::memcpy(bytes.data() + values + 4 * i, &v, 4);
  }
  if (checksum) fixChecksum(&bytes);
  return bytes;
}

class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a slash; the folder is one level, removed whole.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    scratch_ = std::filesystem::temp_directory_path() /
               ("voice_profile_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(scratch_);
  }
  void TearDown() override { std::filesystem::remove_all(scratch_); }
  std::filesystem::path scratch_;
};

// ---------------------------------------------------------------------------------------------
// Which files count as a profile.

struct ProfileFileCase {
  const char* name;
  // Makes the file at the given path (or leaves it missing).
  std::function<void(const std::filesystem::path&)> make;
  bool usable;
};

void PrintTo(const ProfileFileCase& c, std::ostream* os) {
  *os << c.name;
}

class VoiceProfileFile : public ScratchFolder,
                         public ::testing::WithParamInterface<ProfileFileCase> {};

TEST_P(VoiceProfileFile, IsTakenOnlyWhenItHasTheModelsShape) {
  const std::filesystem::path file = scratch_ / "voice.means";
  GetParam().make(file);
  EXPECT_EQ(voiceProfileUsable(file), GetParam().usable);
}

Bytes stock() {
  return readAll(kStockMeans);
}

// The stock means with one word of the binary header (0: the byte-order mark) changed, and the
// checksum fitting again: only the shape is wrong.
Bytes stockWithHeaderWord(std::size_t index, std::uint32_t value) {
  Bytes b = stock();
  std::memcpy(b.data() + bodyOf(b) + 4 * index, &value, 4);
  fixChecksum(&b);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VoiceProfileFile,
    ::testing::Values(
        ProfileFileCase{"model_means", [](const auto& f) { writeAll(f, stock()); }, true},
        ProfileFileCase{
            "changed_means",
            [](const auto& f) { writeAll(f, stockMeansWith([](float v) { return v + 0.25f; })); },
            true},
        // The library ends the process on a wrong checksum; a profile without one is not taken
        // either, as the enrolment tool always writes one.
        ProfileFileCase{"checksum_wrong",
                        [](const auto& f) {
                          writeAll(f, stockMeansWith([](float v) { return v + 0.25f; }, false));
                        },
                        false},
        ProfileFileCase{"checksum_missing",
                        [](const auto& f) {
                          Bytes b = stock();
                          b.resize(b.size() - 4);
                          writeAll(f, b);
                        },
                        false},
        ProfileFileCase{"no_checksum_announced",
                        [](const auto& f) {
                          Bytes b = stock();
                          const std::size_t at =
                              std::string_view(b.data(), 100).find("chksum0 yes");
                          std::memcpy(b.data() + at, "chksum0 no ", 11);
                          b.resize(b.size() - 4);
                          writeAll(f, b);
                        },
                        false},
        ProfileFileCase{"missing", [](const auto&) {}, false},
        ProfileFileCase{"empty", [](const auto& f) { writeAll(f, {}); }, false},
        ProfileFileCase{"folder", [](const auto& f) { std::filesystem::create_directory(f); },
                        false},
        ProfileFileCase{"text", [](const auto& f) { std::ofstream(f) << "1\n3\n13\n1.0 0.0\n"; },
                        false},
        ProfileFileCase{"cut_short",
                        [](const auto& f) {
                          Bytes b = stock();
                          b.resize(b.size() - 1000);
                          writeAll(f, b);
                        },
                        false},
        ProfileFileCase{"bytes_after_the_checksum",
                        [](const auto& f) {
                          Bytes b = stock();
                          b.insert(b.end(), 8, '\0');
                          writeAll(f, b);
                        },
                        false},
        ProfileFileCase{"header_without_end",
                        [](const auto& f) {
                          Bytes b = stock();
                          std::memcpy(b.data() + bodyOf(b) - 7, "endhdX\n", 7);
                          writeAll(f, b);
                        },
                        false},
        ProfileFileCase{"other_codebook_count",
                        [](const auto& f) { writeAll(f, stockWithHeaderWord(1, 41)); }, false},
        ProfileFileCase{"other_stream_size",
                        [](const auto& f) { writeAll(f, stockWithHeaderWord(5, 12)); }, false},
        ProfileFileCase{"a_value_not_a_number",
                        [](const auto& f) {
                          bool first = true;
                          writeAll(f, stockMeansWith([&](float v) {
                                     if (!first) return v;
                                     first = false;
                                     return std::numeric_limits<float>::quiet_NaN();
                                   }));
                        },
                        false},
        ProfileFileCase{"a_value_infinite",
                        [](const auto& f) {
                          std::size_t i = 0;
                          writeAll(f, stockMeansWith([&](float v) {
                                     return ++i == 20000 ? std::numeric_limits<float>::infinity()
                                                         : v;
                                   }));
                        },
                        false}),
    [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------------------------
// Where the program looks for it.

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(VoiceProfilePath, FollowsTheUsersDataFolder) {
  struct Case {
    std::optional<std::string> dataHome, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data/tavrel-speech/voice.means"},
      {std::nullopt, "/home/u", "/home/u/.local/share/tavrel-speech/voice.means"},
      {"", "/home/u", "/home/u/.local/share/tavrel-speech/voice.means"},
      // A relative folder would depend on where the host starts the program.
      {"data", "/home/u", "/home/u/.local/share/tavrel-speech/voice.means"},
      {"data", "home", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv data("XDG_DATA_HOME", c.dataHome);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(voiceProfilePath().string(), c.expected)
        << "XDG_DATA_HOME=" << c.dataHome.value_or("(unset)")
        << " HOME=" << c.home.value_or("(unset)");
  }
}

TEST_F(ScratchFolder, InstalledPathsNameTheProfileWhenThereIsOne) {
  ScopedEnv data("XDG_DATA_HOME", scratch_.string());
  const std::filesystem::path profile = scratch_ / "tavrel-speech" / "voice.means";
  EXPECT_EQ(installedSphinxModelPaths().voiceProfile, "");
  std::filesystem::create_directories(profile.parent_path());
  writeAll(profile, stock());
  EXPECT_EQ(installedSphinxModelPaths().voiceProfile, profile.string());
}

// ---------------------------------------------------------------------------------------------
// That the decoder decodes with it.

std::string decodeWith(const SphinxModelPaths& paths, const std::vector<std::int16_t>& audio) {
  auto decoder = SphinxDecoder::create(paths);
  if (!decoder) return "(no decoder)";
  decoder->startUtterance();
  decoder->processRaw(audio.data(), audio.size());
  decoder->endUtterance();
  return decoder->hypothesis();
}

TEST_F(ScratchFolder, TheDecoderDecodesWithTheProfile) {
  const auto audio = tavrel::test::spoken("go to cue twelve");
  ASSERT_FALSE(audio.empty());
  SphinxModelPaths paths = sphinxModelPathsIn(kShareDir);
  const std::string plain = decodeWith(paths, audio);
  ASSERT_EQ(plain, "go to cue twelve");

  // The model's own means as a profile change nothing...
  paths.voiceProfile = (scratch_ / "same.means").string();
  writeAll(paths.voiceProfile, stock());
  EXPECT_EQ(decodeWith(paths, audio), plain);

  // ...while means moved far from the voice lose the words: the profile is what is decoded with.
  auto moved = [](float v) { return v * 3.0f + 5.0f; };
  paths.voiceProfile = (scratch_ / "moved.means").string();
  writeAll(paths.voiceProfile, stockMeansWith(moved));
  ASSERT_TRUE(voiceProfileUsable(paths.voiceProfile));
  EXPECT_NE(decodeWith(paths, audio), plain);

  // The same with a checksum that does not fit, which the library would end the process on, and
  // cut short: left out, and the words come through as without a profile.
  paths.voiceProfile = (scratch_ / "broken.means").string();
  writeAll(paths.voiceProfile, stockMeansWith(moved, false));
  EXPECT_EQ(decodeWith(paths, audio), plain);
  Bytes cut = stockMeansWith(moved);
  cut.resize(cut.size() / 2);
  writeAll(paths.voiceProfile, cut);
  EXPECT_EQ(decodeWith(paths, audio), plain);
}

// Descriptors of this process that name a copy in memory.
int memoryFilesOpen() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("/memfd:")) ++count;
  }
  return count;
}

// The library opens the profile by a path of its own after the check. What it reads is the copy of
// the checked bytes, whatever becomes of the file in between: replaced by a profile whose checksum
// does not fit (on which the library would end the whole process), by another valid profile, cut
// short in place, or removed. The decoder decodes with the checked profile every time.
TEST_F(ScratchFolder, TheLibraryReadsTheProfileThatWasChecked) {
  const auto audio = tavrel::test::spoken("go to cue twelve");
  ASSERT_FALSE(audio.empty());
  SphinxModelPaths paths = sphinxModelPathsIn(kShareDir);
  const std::string plain = decodeWith(paths, audio);
  auto moved = [](float v) { return v * 3.0f + 5.0f; };
  const Bytes checked = stockMeansWith(moved);
  paths.voiceProfile = (scratch_ / "voice.means").string();
  writeAll(paths.voiceProfile, checked);
  const std::string withProfile = decodeWith(paths, audio);
  ASSERT_NE(withProfile, plain);

  struct Swap {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  };
  // A new file moved over the profile, as an editor or a second enrolment would do it.
  auto replaceWith = [this](const Bytes& bytes) {
    return [this, bytes](const std::filesystem::path& file) {
      const std::filesystem::path next = scratch_ / "next.means";
      writeAll(next, bytes);
      std::filesystem::rename(next, file);
    };
  };
  const Swap swaps[] = {
      {"replaced_by_a_wrong_checksum", replaceWith(stockMeansWith(moved, false))},
      {"replaced_by_another_profile", replaceWith(stock())},
      {"cut_short_in_place",
       [&](const std::filesystem::path& file) {
         writeAll(file, Bytes(checked.begin(), checked.begin() + 4096));
       }},
      {"removed", [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
  };
  const int memoryFilesBefore = memoryFilesOpen();
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.name);
    writeAll(paths.voiceProfile, checked);
    int swapped = 0;
    setSphinxCheckedHookForTesting([&] {
      swap.change(paths.voiceProfile);
      ++swapped;
    });
    EXPECT_EQ(decodeWith(paths, audio), withProfile);
    setSphinxCheckedHookForTesting(nullptr);
    EXPECT_EQ(swapped, 1);
    // The copy is closed with the decoder.
    EXPECT_EQ(memoryFilesOpen(), memoryFilesBefore);
  }
}

// A noise floor under the speech has the decoder load its models again with noise removal, and
// the next clean utterance loads them once more without it. Both reloads read the voice profile
// from the same sealed copy, never from the file, which has meanwhile been replaced by one the
// library would end the process on.
TEST_F(ScratchFolder, ReloadsForNoiseRemovalKeepTheCheckedProfile) {
  const auto audio = tavrel::test::spoken("channel five at fifty percent");
  ASSERT_FALSE(audio.empty());
  SphinxModelPaths paths = sphinxModelPathsIn(kShareDir);
  auto moved = [](float v) { return v * 3.0f + 5.0f; };
  paths.voiceProfile = (scratch_ / "voice.means").string();
  writeAll(paths.voiceProfile, stockMeansWith(moved));
  const std::string withProfile = decodeWith(paths, audio);

  // White noise from a fixed seed, 15 dB below the speech's level.
  double sum = 0.0;
  std::size_t sounding = 0;
  for (std::int16_t x : audio) {
    if (std::abs(x) < 64) continue;
    sum += static_cast<double>(x) * x;
    ++sounding;
  }
  const double amplitude =
      std::sqrt(3.0) * std::sqrt(sum / static_cast<double>(sounding)) / std::pow(10.0, 15.0 / 20);
  std::vector<std::int16_t> noisy = audio;
  std::uint32_t state = 12345;
  for (std::int16_t& x : noisy) {
    state = state * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(state >> 8) / 8388608.0 - 1.0) * amplitude;
    x = static_cast<std::int16_t>(std::clamp(std::lround(x + noise), -32768L, 32767L));
  }

  const int memoryFilesBefore = memoryFilesOpen();
  {
    auto decoder = SphinxDecoder::create(paths);
    ASSERT_NE(decoder, nullptr);
    writeAll(paths.voiceProfile, stockMeansWith(moved, false));
    auto decode = [&decoder](const std::vector<std::int16_t>& samples) {
      EXPECT_TRUE(decoder->startUtterance());
      EXPECT_TRUE(decoder->processRaw(samples.data(), samples.size()));
      EXPECT_TRUE(decoder->endUtterance());
      return decoder->hypothesis();
    };
    EXPECT_FALSE(decode(noisy).empty());
    EXPECT_TRUE(decoder->noiseRemoval());
    EXPECT_EQ(decode(audio), withProfile);
    EXPECT_FALSE(decoder->noiseRemoval());
  }
  EXPECT_EQ(memoryFilesOpen(), memoryFilesBefore);
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
