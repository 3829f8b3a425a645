#include "whisper_recogniser.hpp"

#include <algorithm>
#include <climits>
#include <future>
#include <memory>

#include "platform.hpp"
#include "shared_cores.hpp"
#include "thread_budget.hpp"
#include "voice_activity.hpp"
#include "window_decoding.hpp"

namespace speech::whisper_backend {

namespace {

constexpr int kShortestWordMs = 64;  // two of the detector's windows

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
  auto loading = std::async(std::launch::async, [&] { return loadRecogniser(recognition.model); });
  auto found = findSpeech(audio, recognition.voiceActivityModel);
  const auto ctx = loading.get();
  if (auto* error = std::get_if<FrameworkError>(&found)) return *error;
  const auto& [speech, samples] = std::get<FoundSpeech>(found);
  if (speech.empty()) return samples;
  if (!ctx) return FrameworkError{"The speech model could not be loaded."};

  if (auto error = audio.rewind()) return *error;
  SpanReader reader(audio);
  const auto decoded = decodeWindows(
      ctx.get(), recogniserParams(recognition.language), speech, [&](Span span, float* out) { return reader.copy(span, out); },
      ThreadShare{cores, recogniserThreads(), usableCpus()}, [&](const DecodedWindow& window) {
        for (const std::string& text : window.texts) onText(text);
      });
  if (decoded) return *decoded;
  return samples;
}

}  // namespace speech::whisper_backend
