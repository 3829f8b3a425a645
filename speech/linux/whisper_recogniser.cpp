/*
 * Runs the whole path from samples to text. findSpeech marks the stretches that hold speech,
 * packSpeech groups them into windows, and recognise copies each window into one buffer, runs
 * Whisper on it and hands out the segments' text. The speech model is loaded once and serves all
 * windows. A failure comes back as a FrameworkError, while audio without speech is a success with
 * no text.
 */
#include "whisper_recogniser.hpp"

#include <whisper.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace speech::linux_backend {

namespace {

constexpr std::size_t kRate = WHISPER_SAMPLE_RATE;
constexpr std::size_t kWindow = 30 * kRate;  // Whisper's input window
constexpr std::size_t kGap = kRate / 10;     // silence between packed stretches

// The library hands out plain C pointers. These deleters let unique_ptr free them on every return
// path, the early error returns included.
struct ContextDeleter {
  void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
struct VadDeleter {
  void operator()(whisper_vad_context* ctx) const { whisper_vad_free(ctx); }
};
struct SegmentsDeleter {
  void operator()(whisper_vad_segments* segments) const { whisper_vad_free_segments(segments); }
};

// hardware_concurrency() may give 0 when the count is unknown; the clamp turns that into 1, and 16
// into 8.
int threadCount() {
  // One request per run: use the machine, within reason.
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

// The log callback is global to the library, so this has to run before the first model is loaded
// to keep the loading messages quiet too.
void silenceLibraryLog() {
  // whisper.cpp and ggml log to standard error, which carries only our
  // one failure message.
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}

// No value means the model or the detection failed; an empty list means it ran and found no
// speech. The caller treats the two differently.
std::optional<std::vector<Span>> findSpeech(const std::vector<float>& samples, const std::filesystem::path& vadModel) {
  whisper_vad_context_params contextParams = whisper_vad_default_context_params();
  // The model is small and runs on 32 ms blocks one after another: more
  // threads only wait on each other.
  contextParams.n_threads = 1;
  contextParams.use_gpu = false;
  std::unique_ptr<whisper_vad_context, VadDeleter> vad(
      whisper_vad_init_from_file_with_params(vadModel.c_str(), contextParams));
  if (!vad) return std::nullopt;

  whisper_vad_params params = whisper_vad_default_params();
  // Generous padding keeps the soft starts and ends of words; a stretch
  // never outgrows one window, padding included.
  params.speech_pad_ms = 200;
  // With 0.2 s of padding on both sides this comes to 29.4 s, under the 30 s window.
  params.max_speech_duration_s = 29.0f;
  std::unique_ptr<whisper_vad_segments, SegmentsDeleter> segments(
      whisper_vad_segments_from_samples(vad.get(), params, samples.data(), static_cast<int>(samples.size())));
  if (!segments) return std::nullopt;

  std::vector<Span> speech;
  const int count = whisper_vad_segments_n_segments(segments.get());
  for (int i = 0; i < count; ++i) {
    // Segment times are in hundredths of a second.
    const auto at = [&](float cs) {
      // At 16 kHz, 150 hundredths become sample 24000. Negative times are raised to 0 before the
      // cast, since converting a negative float to an unsigned type is undefined, and times past
      // the end are cut to the recording's length.
      return std::min(samples.size(), static_cast<std::size_t>(std::max(0.0f, cs) * kRate / 100.0f + 0.5f));
    };
    const Span span{at(whisper_vad_segments_get_segment_t0(segments.get(), i)),
                    at(whisper_vad_segments_get_segment_t1(segments.get(), i))};
    // Clamping can leave a span with nothing in it; such spans are dropped.
    if (span.end > span.begin) speech.push_back(span);
  }
  return speech;
}

}  // namespace

std::vector<std::vector<Span>> packSpeech(const std::vector<Span>& speech, std::size_t window, std::size_t gap) {
  std::vector<std::vector<Span>> windows;
  std::size_t used = 0;
  for (const Span& whole : speech) {
    // `window` must be above zero for this loop to end.
    for (std::size_t begin = whole.begin; begin < whole.end; begin += window) {
      const Span span{begin, std::min(whole.end, begin + window)};
      const std::size_t length = span.end - span.begin;
      // Spans of 20 s and 10 s need 320000 + 1600 + 160000 = 481600 samples, more than the 480000
      // of a window, so the second opens a new one.
      if (windows.empty() || used + gap + length > window) {
        windows.push_back({span});
        used = length;
      } else {
        windows.back().push_back(span);
        used += gap + length;
      }
    }
  }
  return windows;
}

std::optional<FrameworkError> recognise(const std::vector<float>& samples, const Recognition& recognition,
                                        const std::function<void(std::string_view)>& onText) {
  silenceLibraryLog();
  // The library takes sample counts as int. This check makes the casts here and in findSpeech
  // lossless.
  if (samples.size() > static_cast<std::size_t>(INT32_MAX)) {
    return FrameworkError{"The audio file is too long to transcribe."};
  }
  const auto speech = findSpeech(samples, recognition.voiceActivityModel);
  if (!speech) return FrameworkError{"The voice activity model could not be loaded."};
  if (speech->empty()) return std::nullopt;

  whisper_context_params contextParams = whisper_context_default_params();
  contextParams.use_gpu = false;
  std::unique_ptr<whisper_context, ContextDeleter> ctx(
      whisper_init_from_file_with_params(recognition.model.c_str(), contextParams));
  if (!ctx) return FrameworkError{"The speech model could not be loaded."};

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  params.n_threads = threadCount();
  // Only the pointer is stored, so recognition.language has to stay unchanged until the last
  // window is done.
  params.language = recognition.language.c_str();
  params.detect_language = false;
  params.translate = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;

  std::vector<float> buffer;
  buffer.reserve(kWindow);
  for (const auto& window : packSpeech(*speech, kWindow, kGap)) {
    buffer.clear();
    for (const Span& span : window) {
      // The silence goes between spans only, which matches the length packSpeech counted and keeps
      // the buffer within its reserved size.
      if (!buffer.empty()) buffer.insert(buffer.end(), kGap, 0.0f);
      buffer.insert(buffer.end(), samples.begin() + static_cast<std::ptrdiff_t>(span.begin),
                    samples.begin() + static_cast<std::ptrdiff_t>(span.end));
    }
    // Text of earlier windows has already gone to onText when a later one fails.
    if (whisper_full(ctx.get(), params, buffer.data(), static_cast<int>(buffer.size())) != 0) {
      return FrameworkError{"The speech recogniser failed on the audio."};
    }
    const int segments = whisper_full_n_segments(ctx.get());
    for (int i = 0; i < segments; ++i) {
      const char* text = whisper_full_get_segment_text(ctx.get(), i);
      // The text belongs to the context and is replaced by the next run, so onText must copy what
      // it wants to keep.
      if (text != nullptr) onText(text);
    }
  }
  return std::nullopt;
}

}  // namespace speech::linux_backend
