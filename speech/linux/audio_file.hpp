#pragma once

// Audio files on Linux through libsndfile, converted to what the recogniser
// takes: 16 kHz mono samples in [-1, 1].
#include <sndfile.h>

#include <string>
#include <vector>

#include "speech_framework.hpp"

namespace speech::linux_backend {

inline constexpr int kRecogniserRate = 16000;

class SndAudioFile : public AudioFile {
 public:
  // Opens the file and reads its header; the reader's error on failure.
  static Expected<std::unique_ptr<AudioFile>> open(const std::string& path);
  ~SndAudioFile() override;
  SndAudioFile(const SndAudioFile&) = delete;
  SndAudioFile& operator=(const SndAudioFile&) = delete;

  // Decodes the whole file, mixed down to mono and resampled block by block,
  // so that only the 16 kHz result is held, whatever the file's rate and
  // channel count.
  Expected<std::vector<float>> recogniserSamples();

 private:
  SndAudioFile(SNDFILE* file, SF_INFO info) : file_(file), info_(info) {}
  SNDFILE* file_;
  SF_INFO info_;
};

}  // namespace speech::linux_backend
