#pragma once

// Silero voice activity detection through whisper.cpp, fed as a stream: the
// model turns every 32 ms of 16 kHz audio into a probability of speech, and
// the probabilities of the whole recording become stretches of speech. Only
// the probabilities are kept (31 a second), never the audio.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct whisper_vad_context;

namespace speech::whisper_backend {

// A stretch of samples, [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
  std::size_t length() const { return end - begin; }
  bool operator==(const Span&) const = default;
};

inline constexpr std::size_t kVadWindow = 512;  // samples per probability

struct SpeechSettings {
  float threshold = 0.5f;
  int minSpeechMs = 250;
  int minSilenceMs = 100;
  float maxSpeechSeconds = 1e9f;  // a longer stretch is split, at a pause where there is one
  int padMs = 30;
};

// The stretches of speech in `samples` samples of audio whose probabilities
// are `probs`, exactly as whisper.cpp's own whisper_vad_segments_from_probs
// finds them (through its centisecond times), padded and never overlapping.
std::vector<Span> speechSpans(const std::vector<float>& probs, std::size_t samples, const SpeechSettings& settings);

// What the detection has found so far in audio that is still coming in.
struct SpeechSoFar {
  std::vector<Span> spans;  // as speechSpans would give them for the audio so far
  std::size_t settled = 0;  // how many of them, from the first, no audio to come can change
  // Where detection may start afresh and find what it would have found (a
  // window's first sample), while no voice is heard: the detector is idle
  // there, and a voice to come lies far enough past it to keep its padding.
  std::optional<std::size_t> restartAt;
};

// The stretches of the first `samples` samples of a recording, from sample
// `first` (where the detector is idle, a window's first sample) on; `probs`
// are the probabilities of the windows from there.
SpeechSoFar speechSoFar(std::span<const float> probs, std::size_t first, std::size_t samples, const SpeechSettings& settings);

class VoiceActivity {
 public:
  // The model, or nothing when it cannot be loaded. It runs once `batch`
  // samples have come (whole windows only): a file is read seconds at a
  // time, while audio that is still being spoken is heard window by window.
  static std::unique_ptr<VoiceActivity> load(const std::filesystem::path& model, std::size_t batch = kDefaultBatch);
  static constexpr std::size_t kDefaultBatch = 256 * kVadWindow;  // about 8 s
  ~VoiceActivity();
  VoiceActivity(const VoiceActivity&) = delete;
  VoiceActivity& operator=(const VoiceActivity&) = delete;

  // Takes the next samples of the recording; false when the model fails.
  bool feed(const float* samples, std::size_t count);
  // The probabilities of the whole recording, the last window filled with
  // silence; false when the model fails.
  bool finish();
  const std::vector<float>& probabilities() const { return probs_; }
  std::size_t samples() const { return samples_; }

 private:
  VoiceActivity(whisper_vad_context* context, std::size_t batch) : context_(context), batch_(batch) {}
  bool run(const float* samples, std::size_t count);

  whisper_vad_context* context_;
  std::size_t batch_;
  std::vector<float> pending_;  // fewer than a batch of samples, waiting for more
  std::vector<float> probs_;
  std::size_t samples_ = 0;
};

}  // namespace speech::whisper_backend
