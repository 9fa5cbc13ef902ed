#include "library.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <string_view>

#include "library_calls.h"

namespace tavrel::transcriber::linux_backend {
namespace {

std::atomic<bool> guardOn{true};

// Held for the length of each guarded call: the library keeps one jump target for the process.
std::mutex& guardLock() {
  static std::mutex lock;
  return lock;
}

void discardLogMessage(void*, err_lvl_t, const char*, ...) {}

// Makes one call through its C function, under the lock while the guard is on; nothing when the
// library ran out of memory.
template <typename Result, typename Call>
std::optional<Result> call(Call&& c) {
  Result result{};
  const bool guarded = guardOn.load(std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(guardLock(), std::defer_lock);
  if (guarded) lock.lock();
  if (c(guarded ? 1 : 0, &result) != TAVREL_SPHINX_RETURNED) return std::nullopt;
  return result;
}

}  // namespace

void setSphinxAllocationGuard(bool on) {
  guardOn.store(on, std::memory_order_relaxed);
}

namespace sphinx_library {

void silenceLog() {
  // Both the message callback and the file it prints its configuration to are switched off
  // before any configuration is parsed.
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_callback(discardLogMessage, nullptr);
    err_set_logfp(nullptr);
  });
}

void setArgument(std::vector<std::string>* arguments, const std::string& name,
                 const std::string& value) {
  auto same = std::find(arguments->begin(), arguments->end(), name);
  // Names sit at even places; a value that happens to equal a name is not replaced.
  while (same != arguments->end() && (same - arguments->begin()) % 2 != 0) {
    same = std::find(same + 1, arguments->end(), name);
  }
  if (same != arguments->end()) {
    *(same + 1) = value;
  } else {
    arguments->push_back(name);
    arguments->push_back(value);
  }
}

std::optional<cmd_ln_s*> parseArguments(std::vector<std::string> arguments) {
  std::string program = "decoder";
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& a : arguments) argv.push_back(a.data());
  return call<cmd_ln_t*>([&](int guarded, cmd_ln_t** result) {
    return tavrel_sphinx_parse_arguments(guarded, static_cast<int>(argv.size()), argv.data(),
                                         result);
  });
}

std::optional<ps_decoder_s*> init(cmd_ln_s* config) {
  return call<ps_decoder_t*>([&](int guarded, ps_decoder_t** result) {
    return tavrel_sphinx_init(guarded, config, result);
  });
}

std::optional<int> reinit(ps_decoder_s* decoder, cmd_ln_s* config) {
  return call<int>([&](int guarded, int* result) {
    return tavrel_sphinx_reinit(guarded, decoder, config, result);
  });
}

std::optional<int> free(ps_decoder_s* decoder) {
  return call<int>(
      [&](int guarded, int* result) { return tavrel_sphinx_free(guarded, decoder, result); });
}

std::optional<int> startStream(ps_decoder_s* decoder) {
  return call<int>([&](int guarded, int* result) {
    return tavrel_sphinx_start_stream(guarded, decoder, result);
  });
}

std::optional<int> startUtterance(ps_decoder_s* decoder) {
  return call<int>(
      [&](int guarded, int* result) { return tavrel_sphinx_start_utt(guarded, decoder, result); });
}

std::optional<int> processRaw(ps_decoder_s* decoder, const std::int16_t* samples,
                              std::size_t count) {
  return call<int>([&](int guarded, int* result) {
    return tavrel_sphinx_process_raw(guarded, decoder, samples, count, result);
  });
}

std::optional<int> endUtterance(ps_decoder_s* decoder) {
  return call<int>(
      [&](int guarded, int* result) { return tavrel_sphinx_end_utt(guarded, decoder, result); });
}

std::optional<int> decodeUtterance(ps_decoder_s* decoder, const std::int16_t* samples,
                                   std::size_t count) {
  const std::optional<int> started = startUtterance(decoder);
  if (!started) return std::nullopt;
  bool ok = *started >= 0;
  if (ok && count > 0) {
    const std::optional<int> fed = processRaw(decoder, samples, count);
    if (!fed) return std::nullopt;
    ok = *fed >= 0;
  }
  const std::optional<int> ended = endUtterance(decoder);
  if (!ended) return std::nullopt;
  return ok && *ended >= 0 ? 0 : -1;
}

std::optional<const char*> hypothesis(ps_decoder_s* decoder) {
  return call<const char*>([&](int guarded, const char** result) {
    return tavrel_sphinx_get_hyp(guarded, decoder, result);
  });
}

std::optional<bool> nbest(ps_decoder_s* decoder, std::size_t limit,
                          const std::function<bool(const char*, int)>& take) {
  const std::optional<ps_nbest_t*> first = call<ps_nbest_t*>([&](int guarded, ps_nbest_t** result) {
    return tavrel_sphinx_nbest(guarded, decoder, result);
  });
  if (!first) return std::nullopt;
  // The iterator is freed on every way out (`take` may throw) but the library's own failure,
  // after which it may be half changed and is left as it is.
  struct Iterator {
    ps_nbest_t* at;
    ~Iterator() {
      if (at != nullptr) ps_nbest_free(at);
    }
  } it{*first};
  for (std::size_t seen = 0; it.at != nullptr && seen < limit; ++seen) {
    int score = 0;
    const std::optional<const char*> text =
        call<const char*>([&](int guarded, const char** result) {
          return tavrel_sphinx_nbest_hyp(guarded, it.at, result, &score);
        });
    if (!text) {
      it.at = nullptr;
      return std::nullopt;
    }
    if (take(*text, score)) return true;
    const std::optional<ps_nbest_t*> next =
        call<ps_nbest_t*>([&](int guarded, ps_nbest_t** result) {
          return tavrel_sphinx_nbest_next(guarded, it.at, result);
        });
    // After the last hypothesis the library has freed the iterator itself.
    it.at = next.value_or(nullptr);
    if (!next) return std::nullopt;
  }
  return false;
}

std::string wordsOf(const char* hypothesis) {
  std::string words;
  if (hypothesis == nullptr) return words;
  const std::string_view all = hypothesis;
  std::size_t at = 0;
  while (at < all.size()) {
    while (at < all.size() && all[at] == ' ') ++at;
    std::size_t end = at;
    while (end < all.size() && all[end] != ' ') ++end;
    std::string_view word = all.substr(at, end - at);
    at = end;
    if (word.empty() || word.front() == '<' || word.front() == '[' || word.starts_with("++")) {
      continue;
    }
    if (word.back() == ')') {
      const std::size_t open = word.rfind('(');
      if (open != std::string_view::npos && open > 0 && open + 2 < word.size() &&
          std::all_of(word.begin() + static_cast<std::ptrdiff_t>(open) + 1, word.end() - 1,
                      [](char c) { return c >= '0' && c <= '9'; })) {
        word = word.substr(0, open);
      }
    }
    if (!words.empty()) words.push_back(' ');
    words.append(word);
  }
  return words;
}

std::optional<std::pair<const char*, int>> scoredHypothesis(ps_decoder_s* decoder) {
  int score = 0;
  const std::optional<const char*> words = call<const char*>([&](int guarded, const char** result) {
    return tavrel_sphinx_get_hyp_score(guarded, decoder, result, &score);
  });
  if (!words) return std::nullopt;
  return std::make_pair(*words, score);
}

std::optional<int> phonesOf(ps_decoder_s* decoder, const std::string& words) {
  int phones = 0;
  std::istringstream list(words);
  for (std::string word; list >> word;) {
    const std::optional<int> counted = call<int>([&](int guarded, int* result) {
      return tavrel_sphinx_word_phones(guarded, decoder, word.c_str(), result);
    });
    if (!counted) return std::nullopt;
    phones += *counted;
  }
  return phones;
}

std::optional<int> posterior(ps_decoder_s* decoder) {
  return call<int>(
      [&](int guarded, int* result) { return tavrel_sphinx_get_prob(guarded, decoder, result); });
}

std::optional<int> addPhoneLoopSearch(ps_decoder_s* decoder, const std::string& name,
                                      const std::string& path) {
  return call<int>([&](int guarded, int* result) {
    return tavrel_sphinx_set_allphone_file(guarded, decoder, name.c_str(), path.c_str(), result);
  });
}

std::optional<int> addWordSearch(ps_decoder_s* decoder, const std::string& name,
                                 const std::string& path,
                                 const std::vector<std::pair<std::string, double>>& settings) {
  // The search's histogram pruning divides by a 256th of its beam in the library's scaled log
  // units, which is zero for a beam of more than about 4e-12: such a beam would end the process
  // the first time the active models exceed -maxhmmpf.
  constexpr double kWidestBeam = 1e-12;
  // Each setting's kind, in the order given; a value of the wrong kind would be refused by the
  // library without a word.
  std::vector<bool> counts;
  counts.reserve(settings.size());
  for (const auto& [setting, value] : settings) {
    const auto own =
        std::find_if(std::begin(kWordSearchOwnSettings), std::end(kWordSearchOwnSettings),
                     [&](const WordSearchSetting& s) { return setting == s.name; });
    if (own == std::end(kWordSearchOwnSettings)) return -1;
    if (setting == "-beam" && !(value <= kWidestBeam)) return -1;
    counts.push_back(own->count);
  }
  // Setting a value that the configuration already holds allocates nothing.
  cmd_ln_t* config = ps_get_config(decoder);
  const auto put = [config](const std::string& setting, bool count, double value) {
    const double was = count ? static_cast<double>(cmd_ln_int_r(config, setting.c_str()))
                             : cmd_ln_float_r(config, setting.c_str());
    if (count) {
      cmd_ln_set_int_r(config, setting.c_str(), static_cast<long>(value));
    } else {
      cmd_ln_set_float_r(config, setting.c_str(), value);
    }
    return was;
  };
  std::vector<double> before;
  before.reserve(settings.size());
  for (std::size_t i = 0; i < settings.size(); ++i) {
    before.push_back(put(settings[i].first, counts[i], settings[i].second));
  }
  const std::optional<int> added = call<int>([&](int guarded, int* result) {
    return tavrel_sphinx_set_lm_file(guarded, decoder, name.c_str(), path.c_str(), result);
  });
  // Put back in the reverse order, so that a setting named twice ends as it began.
  for (std::size_t i = settings.size(); i-- > 0;) put(settings[i].first, counts[i], before[i]);
  return added;
}

}  // namespace sphinx_library
}  // namespace tavrel::transcriber::linux_backend
