#pragma once

// Audio files on Linux through libsndfile, converted to what the recogniser
// takes: 16 kHz mono 16-bit samples.
#include <sndfile.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "speech_framework.hpp"

namespace speech::linux_backend {

inline constexpr int kRecogniserRate = 16000;

class SndAudioFile : public AudioFile {
 public:
  // Opens the file and reads its header; the reader's error on failure.
  static Expected<std::unique_ptr<AudioFile>> open(const std::string& path);
  ~SndAudioFile() override;

  // Decodes the whole file: mixed down to mono and resampled.
  Expected<std::vector<std::int16_t>> recogniserSamples();

 private:
  SndAudioFile(SNDFILE* file, SF_INFO info) : file_(file), info_(info) {}
  SNDFILE* file_;
  SF_INFO info_;
};

}  // namespace speech::linux_backend
