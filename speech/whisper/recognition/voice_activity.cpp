#include "voice_activity.hpp"

#include <whisper.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace speech::whisper_backend {

namespace {

constexpr int kRate = WHISPER_SAMPLE_RATE;
constexpr std::size_t kBatch = 256 * kVadWindow;  // samples handed to the model at once, about 8 s

// whisper.cpp reports stretches in centiseconds; going through the same
// rounding keeps the stretches those of its own whole-file detection.
float centiseconds(int samples) {
  return static_cast<float>(static_cast<std::int64_t>(samples / static_cast<double>(kRate) * 100.0 + 0.5));
}

std::size_t sampleAt(float cs, std::size_t samples) {
  return std::min(samples, static_cast<std::size_t>(std::max(0.0f, cs) * kRate / 100.0f + 0.5f));
}

struct Speech {
  int start;
  int end;
};

// The detection proper, on whole windows: whisper.cpp's own steps.
std::vector<Speech> detect(const std::vector<float>& probs, const SpeechSettings& settings) {
  const int window = static_cast<int>(kVadWindow);
  const int count = static_cast<int>(probs.size());
  const int minSilence = kRate * settings.minSilenceMs / 1000;
  const int minSpeech = kRate * settings.minSpeechMs / 1000;
  const int pad = kRate * settings.padMs / 1000;
  int maxSpeech = INT_MAX / 2;
  if (settings.maxSpeechSeconds <= 100000.0f) {
    const std::int64_t samples =
        std::int64_t{kRate} * static_cast<std::int64_t>(settings.maxSpeechSeconds) - window - 2 * pad;
    maxSpeech = samples > INT_MAX ? INT_MAX / 2 : samples < 0 ? INT_MAX / 2 : static_cast<int>(samples);
  }
  // A pause this long inside speech is where a stretch that grows too long
  // may be split.
  const int minSilenceAtMaxSpeech = kRate * 98 / 1000;
  const float negThreshold = std::max(settings.threshold - 0.15f, 0.01f);

  std::vector<Speech> speeches;
  bool inSpeech = false;
  bool hasSpeech = false;
  int tempEnd = 0;
  int prevEnd = 0;
  int nextStart = 0;
  int start = 0;
  for (int i = 0; i < count; ++i) {
    const float p = probs[static_cast<std::size_t>(i)];
    const int at = window * i;
    if (p >= settings.threshold && tempEnd != 0) {
      tempEnd = 0;
      if (nextStart < prevEnd) nextStart = at;
    }
    if (p >= settings.threshold && !inSpeech) {
      inSpeech = hasSpeech = true;
      start = at;
      continue;
    }
    if (inSpeech && at - start > maxSpeech) {
      if (prevEnd != 0) {
        speeches.push_back({start, prevEnd});
        hasSpeech = true;
        if (nextStart < prevEnd) {
          inSpeech = hasSpeech = false;
        } else {
          start = nextStart;
        }
        prevEnd = nextStart = tempEnd = 0;
      } else {
        speeches.push_back({start, at});
        prevEnd = nextStart = tempEnd = 0;
        inSpeech = hasSpeech = false;
        continue;
      }
    }
    if (p < negThreshold && inSpeech) {
      if (tempEnd == 0) tempEnd = at;
      if (at - tempEnd > minSilenceAtMaxSpeech) prevEnd = tempEnd;
      if (at - tempEnd < minSilence) continue;
      if (tempEnd - start > minSpeech) speeches.push_back({start, tempEnd});
      prevEnd = nextStart = tempEnd = 0;
      inSpeech = hasSpeech = false;
    }
  }
  const int length = count * window;
  if (hasSpeech && length - start > minSpeech) speeches.push_back({start, length});

  // Stretches less than 200 ms apart become one.
  for (std::size_t i = 0; i + 1 < speeches.size();) {
    if (speeches[i + 1].start - speeches[i].end < kRate * 200 / 1000) {
      speeches[i].end = speeches[i + 1].end;
      speeches.erase(speeches.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      ++i;
    }
  }
  std::erase_if(speeches, [&](const Speech& s) { return s.end - s.start < minSpeech; });

  // Padding: the whole pad where the pause allows, else half the pause each.
  for (std::size_t i = 0; i < speeches.size(); ++i) {
    if (i == 0) speeches[i].start = std::max(speeches[i].start - pad, 0);
    if (i + 1 < speeches.size()) {
      const int silence = speeches[i + 1].start - speeches[i].end;
      if (silence < 2 * pad) {
        speeches[i].end += silence / 2;
        speeches[i + 1].start = std::max(speeches[i + 1].start - silence / 2, 0);
      } else {
        speeches[i].end = std::min(speeches[i].end + pad, length);
        speeches[i + 1].start = std::max(speeches[i + 1].start - pad, 0);
      }
    } else {
      speeches[i].end = std::min(speeches[i].end + pad, length);
    }
  }
  return speeches;
}

}  // namespace

std::vector<Span> speechSpans(const std::vector<float>& probs, std::size_t samples, const SpeechSettings& settings) {
  std::vector<Span> spans;
  for (const Speech& speech : detect(probs, settings)) {
    const Span span{sampleAt(centiseconds(speech.start), samples), sampleAt(centiseconds(speech.end), samples)};
    if (span.end > span.begin) spans.push_back(span);
  }
  return spans;
}

std::unique_ptr<VoiceActivity> VoiceActivity::load(const std::filesystem::path& model) {
  whisper_vad_context_params params = whisper_vad_default_context_params();
  // The model is small and runs on 32 ms blocks one after another: more
  // threads only wait on each other.
  params.n_threads = 1;
  params.use_gpu = false;
  whisper_vad_context* context = whisper_vad_init_from_file_with_params(model.c_str(), params);
  if (context == nullptr) return nullptr;
  whisper_vad_reset_state(context);
  return std::unique_ptr<VoiceActivity>(new VoiceActivity(context));
}

VoiceActivity::~VoiceActivity() { whisper_vad_free(context_); }

bool VoiceActivity::feed(const float* samples, std::size_t count) {
  samples_ += count;
  pending_.insert(pending_.end(), samples, samples + count);
  if (pending_.size() < kBatch) return true;
  // Whole windows only, so that the model's state runs on as if it had the
  // recording in one piece.
  const std::size_t whole = pending_.size() - pending_.size() % kVadWindow;
  const bool ok = run(pending_.data(), whole);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  return ok;
}

bool VoiceActivity::finish() {
  const bool ok = pending_.empty() || run(pending_.data(), pending_.size());
  pending_.clear();
  pending_.shrink_to_fit();
  return ok;
}

bool VoiceActivity::run(const float* samples, std::size_t count) {
  if (count > static_cast<std::size_t>(INT_MAX)) return false;
  if (!whisper_vad_detect_speech_no_reset(context_, samples, static_cast<int>(count))) return false;
  const int n = whisper_vad_n_probs(context_);
  // One probability per window, the last one filled with silence.
  if (static_cast<std::size_t>(n) != (count + kVadWindow - 1) / kVadWindow) return false;
  const float* probs = whisper_vad_probs(context_);
  probs_.insert(probs_.end(), probs, probs + n);
  return true;
}

}  // namespace speech::whisper_backend
