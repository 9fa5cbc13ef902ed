#include "whisper_passes.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pocketsphinx/lighting_grammar.h"
#include "whisper.h"
#include "whisper/lighting_choice.h"
#include "whisper/no_speech.h"
#include "whisper/spoken_words.h"

namespace tavrel::transcriber::linux_backend {
namespace {

// Lighting words in the written form the model writes: they teach it the vocabulary ("cue", not
// "Q"; "sidelight"), and more than halve its word error rate on lighting instructions.
constexpr const char* kLightingPromptText =
    "Channel 3 at full. Channels 10 through 20 at 40%. Go to cue 7. Record cue 12. Group 5 at "
    "half. Fade to black over 5 seconds. Sub 13, palette 2, fixtures, movers, backlight, "
    "sidelight, front wash, downstage centre, follow spot, house lights.";

// The final pass's window: 15 s of audio (the encoder's 1500 frames cover 30 s). A window the
// size of a 2-5 s utterance makes the model repeat itself or stop early with the prompt; this
// one is as accurate as the full 30 s at half the time, and holds the longest utterance (12 s
// and the quiet after it).
constexpr int kFinalAudioContext = 750;
// A partial pass's window: the audio and a little room after it.
constexpr double kFramesPerSecond = 50.0;
constexpr int kPartialContextRoom = 128;
// The tokens a pass may write: about eight a second of audio and a few more; a loop stops there.
constexpr double kTokensPerSecond = 8.0;
constexpr int kTokensExtra = 8;
constexpr double kSampleRate = 16000.0;
// The grammar's candidates are scored token by token, a few milliseconds each: at most this many
// candidates of at most this many tokens.
constexpr std::size_t kMostCandidates = 3;
constexpr std::size_t kMostCandidateTokens = 48;
constexpr std::size_t kMostPromptTokens = 224;

// One thread a pass. The library's threads wait for each other at every step of a pass, spinning
// (OpenMP's wait spins too before it sleeps): where other work takes a core from one of them, the
// rest spin until it runs again. Two runs of two threads each on two cores took 15 to 25 s from
// the end of the speech to the final instead of 1.25 s, and three runs of one thread each on two
// cores still had every final within 2.5 s. Alone, one thread keeps the final within 1.4 s of the
// speech, though its passes take about 1.4 times as long as two threads do.
constexpr int kPassThreads = 1;

void discardLog(ggml_log_level, const char*, void*) {}

// The library ends the process when one of its checks fails, after it has printed a backtrace
// (by starting a debugger). The checks that fail for want of memory are an allocation that came
// back empty (or the buffer it should have given, checked later) and a thread that could not be
// made: those are thrown as std::bad_alloc, which the
// recogniser reports as its want of memory, from the calls of the worker thread that made them.
// Any other failed check still ends the process, as it would have, without the backtrace.
void onLibraryAbort(const char* message) {
  const std::string_view text(message);
  for (std::string_view memory :
       {"mem_buffer != NULL", "GGML_ASSERT(buffer)", "rc == 0", "alloc", "memory"}) {
    if (text.find(memory) != std::string_view::npos) throw std::bad_alloc();
  }
}

// Reads the model from its open file, from the start.
struct FileReader {
  const FileDescriptor* file;
  off_t offset = 0;
  bool end = false;

  static std::size_t read(void* self, void* output, std::size_t size) {
    auto& reader = *static_cast<FileReader*>(self);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(reader.file->get(), static_cast<char*>(output) + done, size - done,
                                reader.offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        reader.end = true;
        break;
      }
      done += static_cast<std::size_t>(n);
      reader.offset += n;
    }
    return done;
  }
  // As a stream's end: true once a read has come to the end of the file (the library reads a
  // tensor's header, then asks).
  static bool eof(void* self) { return static_cast<FileReader*>(self)->end; }
  static void close(void*) {}
};

struct StateDeleter {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using StatePointer = std::unique_ptr<whisper_state, StateDeleter>;

StatePointer newState(whisper_context* context) {
  StatePointer state(whisper_init_state(context));
  // The library makes a run state of buffers alone once the model has loaded: it fails for want
  // of memory.
  if (!state) throw std::bad_alloc();
  return state;
}

class WhisperPasses final : public SpeechPasses {
 public:
  WhisperPasses(std::shared_ptr<WhisperModel> model, int threads,
                std::shared_ptr<const LightingGrammar> grammar)
      : model_(std::move(model)),
        threads_(threads),
        grammar_(std::move(grammar)),
        state_(newState(model_->context())) {}

  bool startUtterance() override {
    // A fresh state for each utterance but the first, which has the one made with the passes.
    if (used_) state_ = newState(model_->context());
    used_ = false;
    return true;
  }

  std::optional<PassResult> run(const float* samples, std::size_t count, PassKind kind) override {
    used_ = true;
    whisper_context* context = model_->context();
    const double seconds = static_cast<double>(count) / kSampleRate;
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threads_;
    params.language = "en";
    params.detect_language = false;
    params.translate = false;
    params.no_context = true;
    // With timestamps the model closes its text with one and stops; without, it loops far more.
    params.no_timestamps = false;
    params.single_segment = true;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.print_special = false;
    params.suppress_blank = true;
    params.suppress_nst = true;
    params.temperature = 0.0f;
    params.temperature_inc = 0.0f;  // no second decoding at a higher temperature
    // The library's own no-speech figure reads stale logits (no_speech.h): never let it drop text.
    params.no_speech_thold = 1.0f;
    params.max_tokens = static_cast<int>(std::ceil(seconds * kTokensPerSecond)) + kTokensExtra;
    if (kind == PassKind::kFinal) {
      params.audio_ctx = kFinalAudioContext;
      params.initial_prompt = kLightingPromptText;
    } else {
      params.audio_ctx =
          std::min(kFinalAudioContext,
                   static_cast<int>(std::ceil(seconds * kFramesPerSecond)) + kPartialContextRoom);
    }
    if (whisper_full_with_state(context, state_.get(), params, samples, static_cast<int>(count)) !=
        0) {
      return std::nullopt;
    }
    PassResult result;
    std::string text;
    for (int s = 0; s < whisper_full_n_segments_from_state(state_.get()); ++s) {
      text += whisper_full_get_segment_text_from_state(state_.get(), s);
    }
    result.words = cutRepeat(spokenWords(text));
    // The start-of-transcript token once more over the same audio, for the no-speech token's
    // probability there.
    whisper_token sot = whisper_token_sot(context);
    if (whisper_decode_with_state(context, state_.get(), &sot, 1, 0, threads_) != 0) {
      return std::nullopt;
    }
    result.noSpeech = softmaxAt(whisper_get_logits_from_state(state_.get()),
                                static_cast<std::size_t>(whisper_n_vocab(context)),
                                static_cast<std::size_t>(whisper_token_nosp(context)));
    if (kind == PassKind::kFinal && grammar_ && !result.words.empty() &&
        result.noSpeech <= kNoSpeechThreshold && !grammar_->accepts(result.words)) {
      const std::optional<std::string> preferred = preferLighting(text);
      if (!preferred) return std::nullopt;
      result.words = *preferred;
    }
    return result;
  }

 private:
  // The tokens of `text`; nothing when there are more than `most`.
  std::optional<std::vector<whisper_token>> tokens(const char* text, std::size_t most) const {
    std::vector<whisper_token> out(most);
    const int n = whisper_tokenize(model_->context(), text, out.data(), static_cast<int>(most));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  // The log-probability of `token` under the logits the last decode left.
  double logProbability(whisper_token token) const {
    whisper_context* context = model_->context();
    return std::log(static_cast<double>(softmaxAt(
        whisper_get_logits_from_state(state_.get()),
        static_cast<std::size_t>(whisper_n_vocab(context)), static_cast<std::size_t>(token))));
  }

  // The mean log-probability of `text`'s tokens after `prefix`, over the audio of the last pass;
  // nothing when the library fails. The library gives the logits of a decode's last token alone,
  // so the text is decoded a token at a time after the prefix.
  std::optional<double> score(const std::vector<whisper_token>& prefix,
                              const std::vector<whisper_token>& text) {
    whisper_context* context = model_->context();
    if (text.empty()) return std::nullopt;
    if (whisper_decode_with_state(context, state_.get(), prefix.data(),
                                  static_cast<int>(prefix.size()), 0, threads_) != 0) {
      return std::nullopt;
    }
    double sum = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i > 0 &&
          whisper_decode_with_state(context, state_.get(), &text[i - 1], 1,
                                    static_cast<int>(prefix.size() + i - 1), threads_) != 0) {
        return std::nullopt;
      }
      sum += logProbability(text[i]);
    }
    return sum / static_cast<double>(text.size());
  }

  // The spoken words of the variant of `text` that the grammar accepts and the model scores best,
  // when its score is within the margin of `text`'s own; otherwise those of `text`. Nothing when
  // the library fails.
  std::optional<std::string> preferLighting(const std::string& text) {
    std::string chosen = cutRepeat(spokenWords(text));
    std::vector<std::pair<std::string, std::vector<whisper_token>>> accepted;
    for (const std::string& variant : lightingVariants(text)) {
      std::string words = cutRepeat(spokenWords(variant));
      if (!grammar_->accepts(words)) continue;
      std::optional<std::vector<whisper_token>> ids = tokens(variant.c_str(), kMostCandidateTokens);
      if (ids) accepted.emplace_back(std::move(words), std::move(*ids));
      if (accepted.size() == kMostCandidates) break;
    }
    const std::optional<std::vector<whisper_token>> own =
        tokens(text.c_str(), kMostCandidateTokens);
    const std::optional<std::vector<whisper_token>> prompt =
        tokens(kLightingPromptText, kMostPromptTokens);
    if (accepted.empty() || !own || !prompt) return chosen;
    whisper_context* context = model_->context();
    std::vector<whisper_token> prefix = {whisper_token_prev(context)};
    prefix.insert(prefix.end(), prompt->begin(), prompt->end());
    prefix.push_back(whisper_token_sot(context));
    prefix.push_back(whisper_token_lang(context, whisper_lang_id("en")));
    prefix.push_back(whisper_token_transcribe(context));
    prefix.push_back(whisper_token_beg(context));
    const std::optional<double> ownScore = score(prefix, *own);
    if (!ownScore) return std::nullopt;
    std::optional<double> best;
    for (auto& [words, ids] : accepted) {
      const std::optional<double> s = score(prefix, ids);
      if (!s) return std::nullopt;
      if (*s >= *ownScore - kGrammarPreferenceMargin && (!best || *s > *best)) {
        best = s;
        chosen = std::move(words);
      }
    }
    return chosen;
  }

  std::shared_ptr<WhisperModel> model_;
  int threads_;
  std::shared_ptr<const LightingGrammar> grammar_;
  StatePointer state_;
  bool used_ = false;
};

}  // namespace

std::shared_ptr<WhisperModel> WhisperModel::load(const FileDescriptor& file) {
  // The library writes its progress to standard error unless told otherwise.
  whisper_log_set(discardLog, nullptr);
  ggml_set_abort_callback(onLibraryAbort);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  // The attention kernels that keep no attention matrix: a full pass takes two thirds of the time.
  params.flash_attn = true;
  FileReader reader{&file};
  whisper_model_loader loader{&reader, &FileReader::read, &FileReader::eof, &FileReader::close};
  whisper_context* context = whisper_init_with_params_no_state(&loader, params);
  if (!context) return nullptr;
  return std::shared_ptr<WhisperModel>(new WhisperModel(context));
}

WhisperModel::~WhisperModel() {
  whisper_free(context_);
}

int passThreads() {
  return kPassThreads;
}

std::unique_ptr<SpeechPasses> makeWhisperPasses(std::shared_ptr<WhisperModel> model, int threads,
                                                std::shared_ptr<const LightingGrammar> grammar) {
  return std::make_unique<WhisperPasses>(std::move(model), threads, std::move(grammar));
}

}  // namespace tavrel::transcriber::linux_backend
