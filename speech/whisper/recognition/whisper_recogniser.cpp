#include "whisper_recogniser.hpp"

#include <whisper.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <future>
#include <memory>

#include "platform.hpp"
#include "shared_cores.hpp"
#include "speech_windows.hpp"
#include "thread_budget.hpp"
#include "voice_activity.hpp"

namespace speech::whisper_backend {

namespace {

constexpr std::size_t kRate = WHISPER_SAMPLE_RATE;
// Speech a 30-second window holds at most: the rest is silence, so that no
// utterance runs up to the window's end.
constexpr std::size_t kFill = 24 * kRate;
constexpr std::size_t kGap = kRate / 10;  // silence between packed stretches
// Silence before a window's first stretch: Whisper hears a word that begins
// at the very start of its window badly, and a short one ("no", "yes" at the
// start of a recording, whose padding the recording's start cut off) not
// at all. 0.1 s of lead-in was enough for each word tried; this is the
// stretches' own padding.
constexpr std::size_t kLead = kRate / 5;
constexpr int kShortestWordMs = 64;        // two of the detector's windows

struct ContextDeleter {
  void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};

void silenceLibraryLog() {
  // whisper.cpp and ggml log to standard error, which carries only our
  // one failure message.
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}

struct FoundSpeech {
  std::vector<Span> speech;
  std::size_t samples;  // of the whole recording
};

// The first pass: the stretches of speech of the whole recording.
Expected<FoundSpeech> findSpeech(SampleSource& audio, const std::filesystem::path& vadModel) {
  const auto vad = VoiceActivity::load(vadModel);
  if (!vad) return FrameworkError{"The voice activity model could not be loaded."};
  std::vector<float> block;
  for (bool more = true; more;) {
    block.clear();
    auto decoded = audio.decode(block);
    if (auto* error = std::get_if<FrameworkError>(&decoded)) return *error;
    more = std::get<bool>(decoded);
    if (vad->samples() + block.size() > static_cast<std::size_t>(INT32_MAX)) {
      return FrameworkError{"The audio file is too long to transcribe."};
    }
    if (!vad->feed(block.data(), block.size())) return FrameworkError{"The voice activity model failed on the audio."};
  }
  if (!vad->finish()) return FrameworkError{"The voice activity model failed on the audio."};
  SpeechSettings settings;
  // Generous padding keeps the soft starts and ends of words; a stretch of
  // speech without a pause is split where it would outgrow a window.
  settings.padMs = 200;
  settings.maxSpeechSeconds = static_cast<float>(kFill / kRate);
  auto speech = speechSpans(vad->probabilities(), vad->samples(), settings);
  if (speech.empty()) {
    // A recording of one short word ("no", "go": a quarter of a second of
    // voice) is shorter than a stretch must be, which keeps clicks and
    // breaths of long recordings out. Where that leaves nothing, the
    // shorter stretches are heard after all, still only where the
    // detector heard a voice.
    settings.minSpeechMs = kShortestWordMs;
    speech = speechSpans(vad->probabilities(), vad->samples(), settings);
  }
  return FoundSpeech{std::move(speech), vad->samples()};
}

// Copies stretches out of the second pass over the recording, in the
// recording's order, holding only what lies between one stretch and the next.
class SpanReader {
 public:
  explicit SpanReader(SampleSource& audio) : audio_(audio) {}

  // Writes the samples of `span` to `out`; what the recording lacks stays
  // as it was.
  std::optional<FrameworkError> copy(Span span, float* out) {
    drop(span.begin);
    while (more_ && start_ + buffered_.size() < span.end) {
      auto decoded = audio_.decode(buffered_);
      if (auto* error = std::get_if<FrameworkError>(&decoded)) return *error;
      more_ = std::get<bool>(decoded);
      drop(span.begin);
    }
    const std::size_t from = span.begin - start_;
    const std::size_t to = std::min(span.end - start_, buffered_.size());
    if (to > from) std::copy(buffered_.begin() + static_cast<std::ptrdiff_t>(from),
                             buffered_.begin() + static_cast<std::ptrdiff_t>(to), out);
    return std::nullopt;
  }

 private:
  void drop(std::size_t before) {
    if (before <= start_) return;
    const std::size_t count = std::min(before - start_, buffered_.size());
    buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(count));
    start_ += count;
  }

  SampleSource& audio_;
  std::vector<float> buffered_;
  std::size_t start_ = 0;  // where buffered_ begins in the recording
  bool more_ = true;
};

whisper_full_params recogniserParams(const Recognition& recognition) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  params.language = recognition.language.c_str();
  params.detect_language = false;
  params.translate = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  return params;
}

}  // namespace

Expected<std::size_t> recognise(SampleSource& audio, const Recognition& recognition,
                                        const std::function<void(std::string_view)>& onText) {
  silenceLibraryLog();
  preferShortTurns();
  // The slot is taken before anything else, so that transcriptions started
  // together count each other from their first window on.
  const SharedCores cores(recognition.slots);
  // The model loads on a thread of its own while the first pass looks for
  // speech: both take a noticeable part of a short request.
  auto loading = std::async(std::launch::async, [&] {
    whisper_context_params contextParams = whisper_context_default_params();
    contextParams.use_gpu = false;
    return std::unique_ptr<whisper_context, ContextDeleter>(
        whisper_init_from_file_with_params(recognition.model.c_str(), contextParams));
  });
  auto found = findSpeech(audio, recognition.voiceActivityModel);
  const auto ctx = loading.get();
  if (auto* error = std::get_if<FrameworkError>(&found)) return *error;
  const auto& [speech, samples] = std::get<FoundSpeech>(found);
  if (speech.empty()) return samples;
  if (!ctx) return FrameworkError{"The speech model could not be loaded."};
  whisper_full_params params = recogniserParams(recognition);
  const int budget = recogniserThreads();
  const int cpus = usableCpus();

  if (auto error = audio.rewind()) return *error;
  SpanReader reader(audio);
  WindowPlanner planner(speech, kFill, kGap);
  std::deque<std::vector<float>> carried;  // samples of the stretches sent back, in order
  std::vector<float> window;
  std::vector<Span> heard;
  for (auto placed = planner.next(); !placed.empty(); placed = planner.next()) {
    window.assign(kLead + placed.back().offset + placed.back().span.length(), 0.0f);
    for (const Placed& p : placed) {
      float* at = window.data() + kLead + p.offset;
      if (p.carried) {
        std::copy(carried.front().begin(), carried.front().end(), at);
        carried.pop_front();
      } else if (auto error = reader.copy(p.span, at)) {
        return *error;
      }
    }
    const auto threads = windowThreads(cores.threads(budget), cpus, othersRunnable());
    params.n_threads = threads.encoder;
    params.n_threads_decode = threads.decoder;
    if (whisper_full(ctx.get(), params, window.data(), static_cast<int>(window.size())) != 0) {
      return FrameworkError{"The speech recogniser failed on the audio."};
    }
    const int segments = whisper_full_n_segments(ctx.get());
    heard.clear();
    for (int i = 0; i < segments; ++i) {
      // Segment times are in hundredths of a second.
      const auto at = [](std::int64_t cs) {
        return static_cast<std::size_t>(std::max<std::int64_t>(cs * kRate / 100 - static_cast<std::int64_t>(kLead), 0));
      };
      heard.push_back({at(whisper_full_get_segment_t0(ctx.get(), i)), at(whisper_full_get_segment_t1(ctx.get(), i))});
    }
    const auto settled = planner.settle(placed, heard);
    for (std::size_t i = 0; i < settled.segments; ++i) {
      if (const char* text = whisper_full_get_segment_text(ctx.get(), static_cast<int>(i))) onText(text);
    }
    for (std::size_t i = settled.stretches; i < placed.size(); ++i) {
      const auto from = window.begin() + static_cast<std::ptrdiff_t>(kLead + placed[i].offset);
      carried.emplace_back(from, from + static_cast<std::ptrdiff_t>(placed[i].span.length()));
    }
  }
  return samples;
}

}  // namespace speech::whisper_backend
