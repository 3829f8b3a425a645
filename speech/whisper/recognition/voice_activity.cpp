#include "voice_activity.hpp"

#include <whisper.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace speech::whisper_backend {

namespace {

constexpr int kRate = WHISPER_SAMPLE_RATE;

// whisper.cpp reports stretches in centiseconds; going through the same
// rounding keeps the stretches those of its own whole-file detection.
float centiseconds(std::size_t samples) {
  return static_cast<float>(static_cast<std::int64_t>(static_cast<double>(samples) / kRate * 100.0 + 0.5));
}

std::size_t sampleAt(float cs, std::size_t samples) {
  return std::min(samples, static_cast<std::size_t>(std::max(0.0f, cs) * kRate / 100.0f + 0.5f));
}

struct Speech {
  int start;
  int end;
};

// What the detection proper found in whole windows: whisper.cpp's own steps.
struct Detected {
  std::vector<Speech> speeches;
  bool open = false;  // the last one runs to the end of the audio so far, its end not yet found
  int quietFrom = 0;  // the window from which the detector has been idle, or -1 while it hears a voice
  int hearing = -1;   // where the voice it hears began, listed or not yet, while it hears one
};

Detected detect(std::span<const float> probs, const SpeechSettings& settings) {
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

  Detected found;
  std::vector<Speech>& speeches = found.speeches;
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
      found.quietFrom = -1;
      continue;
    }
    if (inSpeech && at - start > maxSpeech) {
      if (prevEnd != 0) {
        speeches.push_back({start, prevEnd});
        hasSpeech = true;
        if (nextStart < prevEnd) {
          inSpeech = hasSpeech = false;
          found.quietFrom = i + 1;
        } else {
          start = nextStart;
        }
        prevEnd = nextStart = tempEnd = 0;
      } else {
        speeches.push_back({start, at});
        prevEnd = nextStart = tempEnd = 0;
        inSpeech = hasSpeech = false;
        found.quietFrom = i + 1;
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
      found.quietFrom = i + 1;
    }
  }
  const int length = count * window;
  if (inSpeech) found.hearing = start;
  if (hasSpeech && length - start > minSpeech) {
    speeches.push_back({start, length});
    found.open = true;
  }
  return found;
}

// A stretch after merging, with where its voice ends before padding.
struct Merged {
  Speech speech;
  int voiceEnd;
  bool open;
};

// Stretches less than 200 ms apart become one; the short ones go; each is
// padded, the whole pad where the pause allows, else half the pause each.
std::vector<Merged> merged(const Detected& found, const SpeechSettings& settings, int length) {
  const int minSpeech = kRate * settings.minSpeechMs / 1000;
  const int pad = kRate * settings.padMs / 1000;
  std::vector<Merged> speeches;
  for (std::size_t i = 0; i < found.speeches.size(); ++i) {
    const Speech& s = found.speeches[i];
    const bool open = found.open && i + 1 == found.speeches.size();
    if (!speeches.empty() && s.start - speeches.back().speech.end < kRate * 200 / 1000) {
      speeches.back().speech.end = speeches.back().voiceEnd = s.end;
      speeches.back().open = open;
    } else {
      speeches.push_back({s, s.end, open});
    }
  }
  std::erase_if(speeches, [&](const Merged& m) { return m.speech.end - m.speech.start < minSpeech; });
  for (std::size_t i = 0; i < speeches.size(); ++i) {
    Speech& s = speeches[i].speech;
    if (i == 0) s.start = std::max(s.start - pad, 0);
    if (i + 1 < speeches.size()) {
      Speech& next = speeches[i + 1].speech;
      const int silence = next.start - s.end;
      if (silence < 2 * pad) {
        s.end += silence / 2;
        next.start = std::max(next.start - silence / 2, 0);
      } else {
        s.end = std::min(s.end + pad, length);
        next.start = std::max(next.start - pad, 0);
      }
    } else {
      s.end = std::min(s.end + pad, length);
    }
  }
  return speeches;
}

}  // namespace

SpeechSoFar speechSoFar(std::span<const float> probs, std::size_t first, std::size_t samples, const SpeechSettings& settings) {
  const Detected found = detect(probs, settings);
  const int length = static_cast<int>(probs.size() * kVadWindow);
  const std::vector<Merged> speeches = merged(found, settings, length);
  const int pad = kRate * settings.padMs / 1000;
  const int window = static_cast<int>(kVadWindow);
  SpeechSoFar out;
  // The latest window a pad before the audio's end, if the detector was
  // idle by then: a voice to come starts after the end.
  const int padded = static_cast<int>(probs.size()) - (pad + window - 1) / window;
  if (found.quietFrom >= 0 && padded >= found.quietFrom) out.restartAt = first + static_cast<std::size_t>(padded) * kVadWindow;
  // A stretch is settled once its voice has ended and either the next one
  // has too, or the pause after it is long enough that no voice to come can
  // join it or share its padding, nor one the detector hears (a voice too
  // short so far to be listed may yet be one).
  bool settling = true;
  for (std::size_t i = 0; i < speeches.size(); ++i) {
    const Merged& m = speeches[i];
    const Span span{sampleAt(centiseconds(static_cast<std::size_t>(m.speech.start) + first), samples),
                    sampleAt(centiseconds(static_cast<std::size_t>(m.speech.end) + first), samples)};
    const bool nextClosed = i + 1 < speeches.size() && !speeches[i + 1].open;
    const bool pauseAfter = length - m.voiceEnd >= 2 * pad + window && (found.hearing < 0 || found.hearing - m.voiceEnd >= 2 * pad);
    settling = settling && !m.open && (nextClosed || pauseAfter);
    if (span.end <= span.begin) continue;
    out.spans.push_back(span);
    if (settling) out.settled = out.spans.size();
  }
  return out;
}

std::vector<Span> speechSpans(const std::vector<float>& probs, std::size_t samples, const SpeechSettings& settings) {
  return speechSoFar(probs, 0, samples, settings).spans;
}

std::unique_ptr<VoiceActivity> VoiceActivity::load(const std::filesystem::path& model, std::size_t batch) {
  whisper_vad_context_params params = whisper_vad_default_context_params();
  // The model is small and runs on 32 ms blocks one after another: more
  // threads only wait on each other.
  params.n_threads = 1;
  params.use_gpu = false;
  whisper_vad_context* context = whisper_vad_init_from_file_with_params(model.c_str(), params);
  if (context == nullptr) return nullptr;
  whisper_vad_reset_state(context);
  return std::unique_ptr<VoiceActivity>(new VoiceActivity(context, std::max(batch, kVadWindow)));
}

VoiceActivity::~VoiceActivity() { whisper_vad_free(context_); }

bool VoiceActivity::feed(const float* samples, std::size_t count) {
  samples_ += count;
  pending_.insert(pending_.end(), samples, samples + count);
  if (pending_.size() < batch_) return true;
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
