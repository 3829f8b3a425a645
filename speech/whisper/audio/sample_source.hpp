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

// Audio at 16 kHz mono as it is captured, until its input ends.
class LiveSampleSource {
 public:
  virtual ~LiveSampleSource() = default;
  // Appends the samples that have come since the last call to `out`,
  // waiting for some when none have; false once the input has ended (the
  // samples appended by that call are the last).
  virtual Expected<bool> take(std::vector<float>& out) = 0;
  // Samples that have come and wait to be taken.
  virtual std::size_t waiting() const = 0;
  // Whether the input has ended, though its last samples may wait still.
  virtual bool ended() const = 0;
};

// Audio arriving that the recogniser reads as such samples.
class DecodedAudioStream : public AudioStream, public LiveSampleSource {};

}  // namespace speech::whisper_backend
