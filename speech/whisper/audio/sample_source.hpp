#pragma once

#include <optional>
#include <vector>

#include "speech_framework.hpp"

namespace speech::whisper_backend {

// Audio at 16 kHz mono, read as a stream from the start as often as needed.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // Appends the next samples to `out`; false once the audio has ended (the
  // samples appended by that call are the last).
  virtual Expected<bool> decode(std::vector<float>& out) = 0;
  // Back to the start; the samples come again exactly as the first time.
  virtual std::optional<FrameworkError> rewind() = 0;
};

// An opened audio file that the recogniser reads as such samples.
class DecodedAudioFile : public AudioFile, public SampleSource {};

}  // namespace speech::whisper_backend
