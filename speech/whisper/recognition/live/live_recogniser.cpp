#include "live_recogniser.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "dictation_plan.hpp"
#include "platform.hpp"
#include "shared_cores.hpp"
#include "thread_budget.hpp"
#include "transcript_text.hpp"
#include "window_decoding.hpp"

namespace speech::whisper_backend {

namespace {

// The thresholds, each with what chose it (bench/listen_bench.py, real
// readings and a speech fed at their pace, and the console's page):
// A pause of two seconds ends what was said before it. Shorter ones, as
// between a dictation's sentences and a speaker's phrases (up to a second
// and a half in real readings and speeches), leave the stretches together
// in the windows a file's transcription would give them: Whisper heard a
// phrase of a second alone in a window of its own worse than with what was
// said around it.
constexpr std::size_t kPause = 2 * kRate;
// A volatile pass for every 1.2 s of new speech: the first words show about
// a second after they were spoken, and the volatile words change at least
// every 1.5 s while someone speaks (1.35-1.45 s at the most, measured), a
// pass taking a tenth of a second or two.
constexpr std::size_t kPartialEvery = kRate * 6 / 5;
// A volatile pass longer than 2.5 s leaves the words that a second and a
// half of audio after them have settled as they are, and the next passes
// start where they end: a pass costs in proportion to its audio (0.1 s of
// CPU time for 2.5 s of it, 0.2 s for 6 s: tiny.en on one thread), and
// passes over all of a long stretch cost twice what its final window does.
// Passes of 2.9 s on average cost a fifth less than the 3.6 s that 3.5 s
// and two seconds gave, their last words as often the final ones.
constexpr std::size_t kLongestPass = kRate * 5 / 2;
constexpr std::size_t kSettledTail = kRate * 3 / 2;
// Half a second of audio waiting to be taken means the recogniser is
// behind (the input comes faster than it is spoken): volatile passes wait.
constexpr std::size_t kMostWaiting = kRate / 2;
// Audio kept before what is open: a stretch's padding and a voice the
// detector has just begun to hear lie within it.
constexpr std::size_t kKeptBefore = kRate;
// While nothing was heard at all, the last half minute is kept: a lone
// short word (no stretch of the usual length) is heard at the end.
constexpr std::size_t kKeptUnheard = 30 * kRate;
// Encoder context of a volatile pass, in encoder positions (50 a second):
// what its audio needs and a little more, but at least 128 (2.6 s). With
// less, a second or two of speech often came back as its first words
// repeated over and over (tiny.en, real readings); what loops is cut
// (wordsBeforeLoop), and a floor of 192 cost a tenth more CPU time.
constexpr int kContextBeyond = 32;
constexpr int kLeastContext = 128;
// Tokens a volatile pass may give per second of its audio: speech is two to
// four words a second, a token or two each; a pass caught in a loop of one
// phrase stops there.
constexpr int kTokensPerSecond = 6;
constexpr int kShortestWordMs = 64;  // as a file's
// One thread: a pass over a few seconds takes as long on one as on two
// (tenths of a second) and a quarter less CPU time.
constexpr int kVolatileThreads = 1;
// Final windows before the end of the input are decoded on a worker of their
// own, beside the volatile passes, on two threads: nobody waits for them, and
// on two a window costs about a third less CPU time than on eight (which wait
// on each other at every step); the last window, which the host waits for,
// has the whole share.
constexpr int kBackgroundThreads = 2;

struct StateDeleter {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};

// What a final decoding gave: each window's text and where it lies.
struct FinalTexts {
  std::vector<std::pair<std::string, Span>> windows;
  std::optional<FrameworkError> error;
};

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& segment : texts) {
    const std::string text = spokenText(segment);
    if (text.empty()) continue;
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out;
}

class Listener {
 public:
  Listener(LiveSampleSource& audio, const Recognition& recognition, const LiveResults& results, whisper_context* ctx,
           VoiceActivity& vad, const SharedCores& cores)
      : audio_(audio),
        recognition_(recognition),
        results_(results),
        ctx_(ctx),
        vad_(vad),
        threads_{cores, recogniserThreads(), usableCpus()},
        volatileState_(whisper_init_state(ctx)) {
    settings_.padMs = 200;
    settings_.maxSpeechSeconds = static_cast<float>(kFill / kRate);
  }

  Expected<std::size_t> run() {
    if (!volatileState_) return FrameworkError{"The speech model could not be loaded."};
    std::vector<float> block;
    for (bool more = true; more;) {
      block.clear();
      auto taken = audio_.take(block);
      if (auto* error = std::get_if<FrameworkError>(&taken)) return *error;
      more = std::get<bool>(taken);
      if (samples_ + block.size() > static_cast<std::size_t>(INT32_MAX)) return FrameworkError{"The audio input is too long to transcribe."};
      buffer_.insert(buffer_.end(), block.begin(), block.end());
      samples_ += block.size();
      if (!vad_.feed(block.data(), block.size()) || (!more && !vad_.finish())) {
        return FrameworkError{"The voice activity model failed on the audio."};
      }
      if (auto error = act(!more)) return *error;
      forget();
    }
    return samples_;
  }

 private:
  SpeechSoFar speech(const SpeechSettings& settings) const {
    const std::vector<float>& probs = vad_.probabilities();
    const std::size_t window = regionStart_ / kVadWindow;
    return speechSoFar(std::span(probs).subspan(std::min(window, probs.size())), regionStart_, samples_, settings);
  }

  // Does what the plan says until it says to wait for more audio.
  std::optional<FrameworkError> act(bool ended) {
    if (auto error = collect(false)) return error;
    for (;;) {
      SpeechSoFar found = speech(settings_);
      heardAny_ = heardAny_ || !found.spans.empty();
      if (ended && !heardAny_) {
        // As a file's: a lone short word is heard where nothing else was.
        SpeechSettings shortest = settings_;
        shortest.minSpeechMs = kShortestWordMs;
        found = speech(shortest);
        std::erase_if(found.spans, [&](const Span& s) { return s.begin < bufferStart_; });
        found.settled = found.spans.size();
      }
      const DictationStep step = nextStep({found, finalThrough_, samples_, partialThrough_, audio_.waiting(), ended},
                                          {kFill, kGap, kPause, kPartialEvery, kMostWaiting});
      if (!step.finalise.empty()) {
        if (auto error = collect(true)) return error;
        if (ended) {
          auto texts = decodeFinal(copied(step.finalise), step.finalise, threads_);
          if (auto error = report(texts)) return error;
        } else {
          decodeInBackground(step.finalise);
        }
        settle(step.finalise.back().end);
        continue;
      }
      if (step.partial) showVolatile(*step.partial);
      neededFrom_ = samples_;
      for (const Span& span : found.spans) {
        if (span.begin >= finalThrough_) {
          neededFrom_ = span.begin;
          break;
        }
      }
      // All that was heard is final and the detector is idle: it starts
      // afresh from there, as it would have gone on.
      if (found.restartAt && *found.restartAt > regionStart_ &&
          (found.spans.empty() || found.spans.back().begin < finalThrough_)) {
        regionStart_ = *found.restartAt;
      }
      return std::nullopt;
    }
  }

  // The samples from the first stretch's start to the last one's end.
  std::vector<float> copied(const std::vector<Span>& stretches) const {
    std::vector<float> audio(stretches.back().end - stretches.front().begin, 0.0f);
    copy({stretches.front().begin, stretches.back().end}, audio.data());
    return audio;
  }

  // Decodes the stretches in the file's windows, from `audio` (copied() of
  // them); on the recogniser's own state, as a file's are.
  FinalTexts decodeFinal(const std::vector<float>& audio, const std::vector<Span>& stretches,
                         const ThreadShare& threads) const {
    const std::size_t from = stretches.front().begin;
    FinalTexts out;
    out.error = decodeWindows(
        ctx_, recogniserParams(recognition_.language), stretches,
        [&](Span span, float* samples) {
          std::copy(audio.begin() + static_cast<std::ptrdiff_t>(span.begin - from),
                    audio.begin() + static_cast<std::ptrdiff_t>(span.end - from), samples);
          return std::optional<FrameworkError>();
        },
        threads, [&](const DecodedWindow& window) {
          std::string text = joined(window.texts);
          if (!text.empty()) out.windows.emplace_back(std::move(text), window.covered);
        });
    return out;
  }

  // Starts decoding the stretches on the worker: the volatile words heard of
  // them stay shown until their final text comes.
  void decodeInBackground(const std::vector<Span>& stretches) {
    std::string heard = lockedText_;
    for (const HeardWord& word : lastWords_) {
      if (word.end <= stretches.back().end) heard += word.text;
    }
    awaited_ = spokenText(heard);
    inFlight_ = std::async(std::launch::async, [this, audio = copied(stretches), stretches] {
      return decodeFinal(audio, stretches,
                         ThreadShare{threads_.cores, std::min(threads_.budget, kBackgroundThreads), threads_.cpus});
    });
  }

  // Reports the worker's final texts once it has them (waiting for them if
  // `wait`).
  std::optional<FrameworkError> collect(bool wait) {
    if (!inFlight_.valid()) return std::nullopt;
    if (!wait && inFlight_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    const FinalTexts texts = inFlight_.get();
    awaited_.clear();
    if (auto error = report(texts)) return error;
    showPending();
    return std::nullopt;
  }

  std::optional<FrameworkError> report(const FinalTexts& texts) {
    if (texts.error) return texts.error;
    for (const auto& [text, where] : texts.windows) results_.final(text, where);
    return std::nullopt;
  }

  // What is final (or being made so) ends at `through`: the volatile words
  // start again after it.
  void settle(std::size_t through) {
    finalThrough_ = through;
    partialThrough_ = 0;
    volatileFrom_ = 0;
    lockedText_.clear();
    lastStanding_.clear();
    pending_.clear();
    lastWords_.clear();
    showPending();
  }

  // The volatile words: those of the stretches the worker decodes, then the
  // ones after them.
  void showPending() {
    std::string shown = spokenText(lockedText_ + pending_);
    if (!awaited_.empty()) shown = shown.empty() ? awaited_ : awaited_ + " " + shown;
    if (shown == shown_) return;
    shown_ = std::move(shown);
    results_.partial(shown_);
  }

  // A quick pass over the open audio from where the standing words end:
  // greedy, on as much encoder context as the audio needs, on one thread,
  // given up when the input ends (the final pass then matters more). Its
  // words are shown, not kept.
  void showVolatile(Span open) {
    const std::size_t from = std::max(open.begin, volatileFrom_);
    std::vector<float> pcm(kLead + open.end - from, 0.0f);
    copy({from, open.end}, pcm.data() + kLead);
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.language = recognition_.language.c_str();
    params.print_progress = params.print_realtime = params.print_timestamps = params.print_special = false;
    params.temperature_inc = 0.0f;  // no second try at a higher temperature
    params.max_tokens = kTokensPerSecond * static_cast<int>((open.end - from) / kRate + 1) + 8;
    params.audio_ctx = std::min(whisper_n_audio_ctx(ctx_), std::max(kLeastContext, static_cast<int>(pcm.size() / 320) + kContextBeyond));
    params.n_threads = std::min(kVolatileThreads, threads_.cores.threads(threads_.budget));
    params.abort_callback = [](void* audio) { return static_cast<LiveSampleSource*>(audio)->ended(); };
    params.abort_callback_user_data = &audio_;
    params.token_timestamps = true;
    partialThrough_ = open.end;
    if (whisper_full_with_state(ctx_, volatileState_.get(), params, pcm.data(), static_cast<int>(pcm.size())) != 0) return;

    std::vector<HeardWord> words = heardWords(from, open.end);
    // A pass that starts where standing words end may hear the last of them
    // again (word times are a tenth of a second or so off).
    if (!words.empty() && words.front().bare == lastStanding_) words.erase(words.begin());
    // Once a pass grows long, the words with kSettledTail of audio after
    // them stand until the final text comes: the next passes hear from where
    // they end, so that a pass stays a few seconds long however long the
    // speech.
    std::size_t standing = 0;
    if (open.end - from > kLongestPass) {
      while (standing < words.size() && words[standing].end + kSettledTail <= open.end) ++standing;
    }
    for (std::size_t i = 0; i < standing; ++i) lockedText_ += words[i].text;
    if (standing > 0) {
      volatileFrom_ = words[standing - 1].end;
      lastStanding_ = words[standing - 1].bare;
    }
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(standing));
    pending_.clear();
    for (const HeardWord& word : words) pending_ += word.text;
    lastWords_ = std::move(words);
    shown_.clear();  // a pass always shows what it heard
    showPending();
  }

  // A word of a volatile pass, with where its audio ends.
  struct HeardWord {
    std::string text;  // with the space before it
    std::string bare;
    std::size_t end;
  };

  // The words of the last pass over [from, to), up to where they go round in
  // a loop, without any of a segment that begins where the audio has ended
  // (Whisper says the last words again, or more).
  std::vector<HeardWord> heardWords(std::size_t from, std::size_t to) const {
    const auto at = [&](std::int64_t cs) {
      return from + static_cast<std::size_t>(std::max<std::int64_t>(cs * kRate / 100 - static_cast<std::int64_t>(kLead), 0));
    };
    std::vector<HeardWord> words;
    const whisper_token special = whisper_token_eot(ctx_);
    whisper_state* state = volatileState_.get();
    for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i) {
      if (at(whisper_full_get_segment_t0_from_state(state, i)) + kRate / 10 >= to) break;
      for (int t = 0; t < whisper_full_n_tokens_from_state(state, i); ++t) {
        const whisper_token_data token = whisper_full_get_token_data_from_state(state, i, t);
        const char* text = whisper_full_get_token_text_from_state(ctx_, state, i, t);
        if (token.id >= special || text == nullptr || *text == '\0') continue;
        if (words.empty() || *text == ' ') words.push_back({"", "", 0});
        if (words.size() == 1 && *text != ' ' && words.back().text.empty()) words.back().text = " ";
        words.back().text += text;
        words.back().end = std::min(to, std::max(words.back().end, at(token.t1)));
      }
    }
    std::vector<std::string> bare;
    for (HeardWord& word : words) bare.push_back(word.bare = bareWord(word.text));
    words.resize(wordsBeforeLoop(bare));
    return words;
  }

  // Samples of the audio kept; what is no longer kept is silence.
  void copy(Span span, float* out) const {
    for (std::size_t at = std::max(span.begin, bufferStart_); at < std::min(span.end, samples_); ++at) {
      out[at - span.begin] = buffer_[at - bufferStart_];
    }
  }

  // Lets go of the audio nothing can need again.
  void forget() {
    const std::size_t before = heardAny_ ? kKeptBefore : kKeptUnheard;
    const std::size_t keep = neededFrom_ > before ? neededFrom_ - before : 0;
    if (keep <= bufferStart_) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(keep - bufferStart_));
    bufferStart_ = keep;
  }

  LiveSampleSource& audio_;
  const Recognition& recognition_;
  const LiveResults& results_;
  whisper_context* ctx_;
  VoiceActivity& vad_;
  const ThreadShare threads_;
  SpeechSettings settings_;

  std::vector<float> buffer_;  // the audio from bufferStart_ on
  std::size_t bufferStart_ = 0;
  std::size_t samples_ = 0;       // heard so far
  std::size_t regionStart_ = 0;   // where the detector last started afresh
  std::size_t finalThrough_ = 0;  // stretches beginning before this are final
  std::size_t neededFrom_ = 0;    // the first sample a stretch not yet final may need
  bool heardAny_ = false;
  std::size_t partialThrough_ = 0;  // how far the last volatile pass heard
  std::size_t volatileFrom_ = 0;    // where volatile passes start hearing
  std::string lockedText_;          // the volatile words before volatileFrom_, each with the space before it
  std::string lastStanding_;        // the last of them, bare
  std::string pending_;             // the last pass's words after them
  std::vector<HeardWord> lastWords_;  // and with where each ends
  std::string awaited_;             // the volatile words of the stretches the worker decodes
  std::string shown_;               // the last volatile words shown
  // Volatile passes run on a state of their own, so that the worker's final
  // decoding (on the context's) goes on beside them.
  std::unique_ptr<whisper_state, StateDeleter> volatileState_;
  // The worker's final decoding, at most one at a time; it reads only its
  // own copy of the audio and the model, and its texts are reported from
  // this thread, in order. Joined before the listener ends (a future of
  // std::async waits for its task when it goes).
  std::future<FinalTexts> inFlight_;
};

}  // namespace

Expected<std::size_t> recogniseLive(LiveSampleSource& audio, const Recognition& recognition, const LiveResults& results) {
  silenceLibraryLog();
  preferShortTurns();
  // The slot is held for the whole listening, as a file's transcription
  // holds it for the whole file.
  const SharedCores cores(recognition.slots);
  auto loading = std::async(std::launch::async, [&] { return loadRecogniser(recognition.model); });
  const auto vad = VoiceActivity::load(recognition.voiceActivityModel, kVadWindow);
  const auto ctx = loading.get();
  if (!vad) return FrameworkError{"The voice activity model could not be loaded."};
  if (!ctx) return FrameworkError{"The speech model could not be loaded."};
  return Listener(audio, recognition, results, ctx.get(), *vad, cores).run();
}

}  // namespace speech::whisper_backend
