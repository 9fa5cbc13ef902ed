// The decoder loads only the model files the build recorded in its manifest: each file changed in
// place, cut short, emptied or replaced by another is refused before the library sees it (which
// otherwise crashes on a damaged language model, or decodes nothing with a damaged dictionary), and
// so is a manifest that is itself missing or damaged. Nothing reaches standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "captured_stderr.h"
#include "pocketsphinx/decoder.h"
#include "spoken_audio.h"

namespace tavrel::transcriber::linux_backend {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<char>;

const fs::path kShareDir = TAVREL_TEST_SHARE_DIR;
const fs::path kStockModel = kSystemAcousticModel;
const std::vector<std::string> kAcousticFiles = {
    "mdef", "means", "variances", "transition_matrices", "sendump", "feat.params", "noisedict"};

Bytes readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& file, const Bytes& bytes) {
  fs::remove(file);  // never through a link into the system's model
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

using tavrel::test::stderrOf;

// The manifest's names of the general models: the phone model beside the acoustic model, the
// cut-down general English model among our files.
const std::string kPhoneModelEntry = "general/en-us-phone.lm.bin";
const std::string kGeneralModelEntry = kGeneralLanguageModelFileName;

// A copy of the built models that a test may damage: our files and the manifest copied, the
// system's acoustic model linked file by file, so that a damaged file replaces only its link.
class ModelCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a slash; the folder is one level, removed whole.
    std::string testName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(testName.begin(), testName.end(), '/', '_');
    root_ = fs::temp_directory_path() /
            ("sphinx_manifest_" + std::to_string(::getpid()) + "_" + testName);
    fs::remove_all(root_);
    fs::create_directories(root_ / "share");
    fs::create_directories(root_ / "acoustic");
    for (const char* name : {kLanguageModelFileName, kDictionaryFileName, kLiveDictionaryFileName,
                             kGrammarFileName, kGeneralLanguageModelFileName, kManifestFileName}) {
      fs::copy_file(kShareDir / name, root_ / "share" / name);
    }
    for (const std::string& name : kAcousticFiles) {
      fs::create_symlink(kStockModel / name, root_ / "acoustic" / name);
    }
    fs::create_directories(root_ / "general");
    fs::create_symlink(kSystemPhoneLanguageModel,
                       root_ / "general" / fs::path(kSystemPhoneLanguageModel).filename());
    paths_ = sphinxModelPathsIn(root_ / "share");
    paths_.acousticModel = (root_ / "acoustic").string();
    paths_.phoneLanguageModel = file(kPhoneModelEntry).string();
    paths_.generalLanguageModel = file(kGeneralModelEntry).string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // The copy's file by its name in the manifest.
  fs::path file(const std::string& name) const {
    const std::string prefix = "acoustic-model/";
    if (name.starts_with(prefix)) return root_ / "acoustic" / name.substr(prefix.size());
    if (name.starts_with("general/")) return root_ / name;
    return root_ / "share" / name;
  }

  fs::path root_;
  SphinxModelPaths paths_;
};

TEST_F(ModelCopy, AnIntactCopyLoadsAndDecodes) {
  std::string error;
  EXPECT_TRUE(modelFilesMatchManifest(paths_, &error)) << error;
  auto decoder = SphinxDecoder::create(paths_, &error);
  ASSERT_NE(decoder, nullptr) << error;
  const auto audio = tavrel::test::spoken("go to cue twelve");
  ASSERT_TRUE(decoder->startUtterance());
  ASSERT_TRUE(decoder->processRaw(audio.data(), audio.size()));
  ASSERT_TRUE(decoder->endUtterance());
  EXPECT_EQ(decoder->hypothesis(), "go to cue twelve");
}

// ---------------------------------------------------------------------------------------------
// Each model file damaged in each way.

enum class Damage { kChanged, kCutShort, kEmptied, kReplaced };

struct DamageCase {
  std::string file;  // its name in the manifest
  Damage damage;
};

std::string caseName(const DamageCase& c) {
  static const char* const kDamage[] = {"changed", "cut_short", "emptied", "replaced"};
  std::string name = c.file + "_" + kDamage[static_cast<int>(c.damage)];
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << caseName(c);
}

// Another file of the same kind that the library would take as well: a general language model
// (the phone model for ours and each general model for the other), the full general dictionary, a
// grammar of one sentence, and for the acoustic model a neighbouring
// file of the model (means and variances even have the same size).
Bytes replacementFor(const std::string& name) {
  const fs::path share = kStockModel.parent_path();
  if (name == kLanguageModelFileName) return readAll(share / "en-us-phone.lm.bin");
  if (name == kDictionaryFileName || name == kLiveDictionaryFileName) {
    return readAll(share / "cmudict-en-us.dict");
  }
  if (name == kPhoneModelEntry) return readAll(share / "en-us.lm.bin");
  if (name == kGeneralModelEntry) return readAll(share / "en-us-phone.lm.bin");
  if (name == kGrammarFileName) {
    const std::string grammar = "sentence: go | stop\n";
    return Bytes(grammar.begin(), grammar.end());
  }
  const std::string own = name.substr(std::string("acoustic-model/").size());
  if (own == "means") return readAll(kStockModel / "variances");
  for (std::size_t i = 0; i < kAcousticFiles.size(); ++i) {
    if (kAcousticFiles[i] == own)
      return readAll(kStockModel / kAcousticFiles[(i + 1) % kAcousticFiles.size()]);
  }
  return {};
}

class DamagedModelFile : public ModelCopy, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedModelFile, IsRefusedBeforeTheLibraryReadsIt) {
  const DamageCase& c = GetParam();
  const fs::path target = file(c.file);
  Bytes bytes = readAll(target);
  ASSERT_FALSE(bytes.empty());
  switch (c.damage) {
    case Damage::kChanged: {
      // A few hundred bytes in the middle, the size unchanged: only the digest can tell.
      const std::size_t count = std::min<std::size_t>(300, (bytes.size() + 1) / 2);
      const std::size_t at = (bytes.size() - count) / 2;
      for (std::size_t i = at; i < at + count; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
      writeAll(target, bytes);
      break;
    }
    case Damage::kCutShort:
      bytes.resize(bytes.size() / 2);
      writeAll(target, bytes);
      break;
    case Damage::kEmptied:
      writeAll(target, {});
      break;
    case Damage::kReplaced:
      writeAll(target, replacementFor(c.file));
      ASSERT_NE(readAll(target), bytes);
      break;
  }

  // The cheap check before "ready" reads nothing, so it still passes...
  EXPECT_TRUE(modelFilesReadable(paths_));
  // ...and the check before the load names the file.
  std::string checkError;
  EXPECT_FALSE(modelFilesMatchManifest(paths_, &checkError));
  EXPECT_NE(checkError.find(target.string()), std::string::npos) << checkError;

  std::unique_ptr<SphinxDecoder> decoder;
  std::string error;
  const std::string log = stderrOf([&] { decoder = SphinxDecoder::create(paths_, &error); });
  EXPECT_EQ(decoder, nullptr);
  EXPECT_EQ(error, checkError);
  EXPECT_EQ(log, "");
}

std::vector<DamageCase> damageCases() {
  std::vector<std::string> files = {kLanguageModelFileName,  kDictionaryFileName,
                                    kLiveDictionaryFileName, kGrammarFileName,
                                    kPhoneModelEntry,        kGeneralModelEntry};
  for (const std::string& name : kAcousticFiles) files.push_back("acoustic-model/" + name);
  std::vector<DamageCase> cases;
  for (const std::string& f : files) {
    for (Damage d : {Damage::kChanged, Damage::kCutShort, Damage::kEmptied, Damage::kReplaced}) {
      // Of the general model the load checks the size alone; a change that keeps it is caught
      // when the model is first needed (GeneralModelChangedInPlace below).
      if (f == kGeneralModelEntry && d == Damage::kChanged) continue;
      cases.push_back({f, d});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedModelFile, ::testing::ValuesIn(damageCases()),
                         [](const auto& test) { return caseName(test.param); });

// The general model, three quarters of the bytes, is digested only when an utterance first needs
// it. Changed in place with its size kept, it passes the load; the first utterance that needs it
// (here every one: the check decodes with every search) fails the decoder as one with damaged
// models, and the library never reads it. The intact copy decodes the same utterance.
TEST_F(ModelCopy, AGeneralModelChangedInPlaceIsRefusedWhenFirstNeeded) {
  const fs::path general = file(kGeneralModelEntry);
  const Bytes intact = readAll(general);
  Bytes changed = intact;
  for (std::size_t i = changed.size() / 2; i < changed.size() / 2 + 300; ++i) {
    changed[i] = static_cast<char>(changed[i] ^ 0x5a);
  }
  SphinxTuning tuning;
  tuning.domainDecodeEverything = true;
  const auto audio = tavrel::test::spoken("go to cue twelve");
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "changed" : "intact");
    writeAll(general, damaged ? changed : intact);
    // The whole check, as before a measurement, still reads it.
    EXPECT_EQ(modelFilesMatchManifest(paths_), !damaged);
    std::unique_ptr<SphinxDecoder> decoder;
    std::string error;
    bool fed = false;
    bool ended = false;
    const std::string log = stderrOf([&] {
      decoder = SphinxDecoder::create(paths_, &error, tuning);
      if (!decoder) return;
      // The final pass may run already while the audio goes on, when the speech pauses.
      fed = decoder->startUtterance() && decoder->processRaw(audio.data(), audio.size());
      ended = decoder->endUtterance();
    });
    ASSERT_NE(decoder, nullptr) << error;
    EXPECT_EQ(log, "");
    EXPECT_EQ(fed && ended, !damaged);
    EXPECT_EQ(decoder->failed(), damaged);
    EXPECT_EQ(decoder->modelsDamaged(), damaged);
    EXPECT_EQ(decoder->hypothesis(), damaged ? "" : "go to cue twelve");
  }
}

// ---------------------------------------------------------------------------------------------
// The manifest itself damaged: the models are refused rather than taken unchecked.

struct ManifestCase {
  const char* name;
  // The manifest's new text from the built one; none: the manifest is removed.
  std::function<std::string(const std::string&)> change;
  const char* errorMentions = "anifest";  // a part of the error text
};

void PrintTo(const ManifestCase& c, std::ostream* os) {
  *os << c.name;
}

class DamagedManifest : public ModelCopy, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(DamagedManifest, RefusesTheModels) {
  const fs::path manifest = paths_.manifest;
  const Bytes built = readAll(manifest);
  if (GetParam().change) {
    const std::string text = GetParam().change(std::string(built.begin(), built.end()));
    writeAll(manifest, Bytes(text.begin(), text.end()));
  } else {
    fs::remove(manifest);
  }
  std::unique_ptr<SphinxDecoder> decoder;
  std::string error;
  const std::string log = stderrOf([&] { decoder = SphinxDecoder::create(paths_, &error); });
  EXPECT_EQ(decoder, nullptr);
  EXPECT_NE(error.find(GetParam().errorMentions), std::string::npos) << error;
  EXPECT_EQ(log, "");
}

// The built manifest with the line for `name` passed through `change`.
std::string withLine(const std::string& text, const std::string& name,
                     const std::function<std::string(const std::string&)>& change) {
  const std::size_t end = text.find(" " + name + "\n");
  const std::size_t start = text.rfind('\n', end) + 1;
  const std::size_t stop = end + name.size() + 2;
  return text.substr(0, start) + change(text.substr(start, stop - start)) + text.substr(stop);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedManifest,
    ::testing::Values(
        ManifestCase{"empty", [](const std::string&) { return std::string(); }},
        ManifestCase{"language_model_not_recorded",
                     [](const std::string& original) {
                       return withLine(original, kLanguageModelFileName,
                                       [](const std::string&) { return std::string(); });
                     }},
        ManifestCase{"grammar_not_recorded",
                     [](const std::string& original) {
                       return withLine(original, kGrammarFileName,
                                       [](const std::string&) { return std::string(); });
                     }},
        ManifestCase{"an_acoustic_file_not_recorded",
                     [](const std::string& original) {
                       return withLine(original, "acoustic-model/noisedict",
                                       [](const std::string&) { return std::string(); });
                     }},
        ManifestCase{"digest_cut_short",
                     [](const std::string& original) {
                       return withLine(original, kDictionaryFileName, [](std::string line) {
                         return line.erase(line.find(' ') + 1, 1);
                       });
                     }},
        ManifestCase{"digest_in_capitals",
                     [](const std::string& original) {
                       return withLine(original, kDictionaryFileName, [](std::string line) {
                         const std::size_t from = line.find(' ') + 1;
                         const std::size_t to = line.find(' ', from);
                         std::transform(line.begin() + static_cast<long>(from),
                                        line.begin() + static_cast<long>(to),
                                        line.begin() + static_cast<long>(from), [](char ch) {
                                          return static_cast<char>(std::toupper(ch));
                                        });
                         return line;
                       });
                     }},
        ManifestCase{"size_not_a_number",
                     [](const std::string& original) {
                       return withLine(original, kDictionaryFileName,
                                       [](std::string line) { return "x" + line; });
                     }},
        ManifestCase{"a_file_twice",
                     [](const std::string& original) {
                       return withLine(original, kDictionaryFileName,
                                       [](const std::string& line) { return line + line; });
                     }},
        ManifestCase{
            "last_line_unterminated",
            [](const std::string& original) { return original.substr(0, original.size() - 1); }},
        // A manifest that records other files than the ones in place: the system's acoustic
        // model changed since the build, say by an upgrade of its package.
        ManifestCase{"acoustic_model_recorded_differently",
                     [](const std::string& original) {
                       return withLine(original, "acoustic-model/mdef", [](std::string line) {
                         const std::size_t at = line.find(' ') + 1;
                         line[at] = line[at] == '0' ? '1' : '0';
                         return line;
                       });
                     },
                     "differs from the one the build recorded"},
        ManifestCase{"missing", nullptr}),
    [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------------------------
// A file replaced after the check, by rename as a package upgrade replaces it: the library reads
// the file that was checked, not the one now at its path. The replacement is the file's first
// half, on which the library crashes (mdef) or decodes nothing (the dictionary, the language
// model).

class ReplacedAfterTheCheck : public ModelCopy,
                              public ::testing::WithParamInterface<std::string> {};

TEST_P(ReplacedAfterTheCheck, IsNotTheFileTheLibraryReads) {
  const fs::path target = file(GetParam());
  Bytes half = readAll(target);
  ASSERT_FALSE(half.empty());
  half.resize(half.size() / 2);
  const fs::path damaged = root_ / "damaged";
  writeAll(damaged, half);
  int replaced = 0;
  setSphinxCheckedHookForTesting([&] {
    fs::rename(damaged, target);
    ++replaced;
  });
  std::unique_ptr<SphinxDecoder> decoder;
  std::string error;
  const std::string log = stderrOf([&] { decoder = SphinxDecoder::create(paths_, &error); });
  setSphinxCheckedHookForTesting(nullptr);
  ASSERT_EQ(replaced, 1);
  ASSERT_EQ(readAll(target), half);
  ASSERT_NE(decoder, nullptr) << error;
  EXPECT_EQ(log, "");
  const auto audio = tavrel::test::spoken("go to cue twelve");
  ASSERT_TRUE(decoder->startUtterance());
  ASSERT_TRUE(decoder->processRaw(audio.data(), audio.size()));
  ASSERT_TRUE(decoder->endUtterance());
  EXPECT_EQ(decoder->hypothesis(), "go to cue twelve");
  // The next load checks the file now in place, and refuses it.
  EXPECT_EQ(SphinxDecoder::create(paths_, &error), nullptr);
  EXPECT_NE(error.find(target.string()), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Files, ReplacedAfterTheCheck,
                         ::testing::Values(std::string("acoustic-model/mdef"),
                                           std::string(kLanguageModelFileName),
                                           std::string(kDictionaryFileName),
                                           std::string(kLiveDictionaryFileName),
                                           std::string(kGrammarFileName)),
                         [](const auto& test) {
                           std::string name = test.param;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The same race as a package upgrade runs it: mdef swapped by rename between the real file and its
// first half every 0.5 to 4 ms while decoders load. Each load either refuses the half it checked
// or loads the real file; none gives the library the half.
TEST_F(ModelCopy, ASwapByRenameDuringLoadsNeverReachesTheLibrary) {
  const fs::path mdef = file("acoustic-model/mdef");
  const Bytes real = readAll(mdef);
  writeAll(root_ / "mdef.real", real);
  writeAll(root_ / "mdef.half", Bytes(real.begin(), real.begin() + real.size() / 2));
  writeAll(mdef, real);  // a file of its own instead of the link into the system's model
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::minstd_rand random(1);
    for (bool half = true; !stop; half = !half) {
      const fs::path next = root_ / "mdef.next";
      fs::create_hard_link(root_ / (half ? "mdef.half" : "mdef.real"), next);
      fs::rename(next, mdef);
      std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 3500));
    }
  });
  int loaded = 0;
  int refused = 0;
  std::string log;
  for (int run = 0; run < 40; ++run) {
    std::string error;
    std::unique_ptr<SphinxDecoder> decoder;
    log += stderrOf([&] { decoder = SphinxDecoder::create(paths_, &error); });
    if (decoder) {
      ++loaded;
    } else {
      ++refused;
      EXPECT_EQ(error, "Model file differs from the one the build recorded: " + mdef.string());
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(log, "");
  // Both sides of the race were met.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused, 0);
}

// Where the models are looked for.
TEST(SphinxModelPaths, InstalledModelsSitBesideTheProgram) {
  const SphinxModelPaths paths = tavrel::transcriber::linux_backend::installedSphinxModelPaths();
  const auto exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(std::filesystem::path(paths.languageModel),
            exeDir / ".." / "share" / "tavrel-speech" / "lighting.lm.bin");
  EXPECT_EQ(std::filesystem::path(paths.dictionary),
            exeDir / ".." / "share" / "tavrel-speech" / "lighting.dict");
  EXPECT_EQ(paths.acousticModel, kSystemAcousticModel);
}

// A program that cannot find its executable (no /proc) finds no models, even where the working
// folder is the bin/ folder of a tree whose models lie in ../share/tavrel-speech from there.
TEST(SphinxModelPaths, NoModelBesideTheWorkingFolderStandsInForTheProgramsOwn) {
  const std::filesystem::path tree =
      std::filesystem::temp_directory_path() / ("tavrel-cwd-models-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tree / "bin");
  std::filesystem::create_directories(tree / "share");
  std::filesystem::create_directory_symlink(kShareDir, tree / "share" / "tavrel-speech");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(tree / "bin");
  ASSERT_TRUE(modelFilesReadable(sphinxModelPathsIn("../share/tavrel-speech")))
      << "the models are not where the working folder would find them";
  const SphinxModelPaths paths = installedSphinxModelPaths(tree / "no-such-link");
  std::string error;
  EXPECT_FALSE(modelFilesReadable(paths, &error));
  for (const std::string& path :
       {paths.languageModel, paths.dictionary, paths.liveDictionary, paths.grammar, paths.manifest,
        paths.generalLanguageModel, paths.acousticModel, paths.phoneLanguageModel}) {
    EXPECT_TRUE(path.empty() || std::filesystem::path(path).is_absolute()) << path;
  }
  std::filesystem::current_path(before);
  std::filesystem::remove_all(tree);
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
