#pragma once

// Audio files through libsndfile, decoded as a stream of what the
// recogniser takes: 16 kHz mono samples in [-1, 1], one block at a time, so
// that no more than a block is held whatever the file's length.
#include <sndfile.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_choice.hpp"
#include "sample_source.hpp"
#include "speech_framework.hpp"

namespace speech::whisper_backend {

inline constexpr int kRecogniserRate = 16000;

struct Resampler;

class SndAudioFile : public DecodedAudioFile {
 public:
  // Opens a regular file (never blocking on a FIFO or a device) and reads its
  // header; the reader's error on failure.
  static Expected<std::unique_ptr<AudioFile>> open(const std::string& path);
  ~SndAudioFile() override;
  SndAudioFile(const SndAudioFile&) = delete;
  SndAudioFile& operator=(const SndAudioFile&) = delete;

  // Goes back to the start: the next decode gives the first samples again,
  // exactly as the first time.
  std::optional<FrameworkError> rewind() override;

  // Decodes the next block and appends its samples to `out`; false once the
  // audio has ended. A damaged stretch of a file is skipped (its length kept
  // as silence) when the decoder can find its feet after it; otherwise the
  // audio ends there, keeping what came before.
  Expected<bool> decode(std::vector<float>& out) override;

 private:
  SndAudioFile(int fd, SNDFILE* file, SF_INFO info);
  // Reopens the file past a damaged stretch; the frame decoding resumes at.
  std::optional<sf_count_t> skipDamage();
  // Resamples mono frames of the file's rate into `out`; `last` flushes.
  std::optional<FrameworkError> emit(const float* mono, std::size_t count, bool last, std::vector<float>& out);

  int fd_;         // owned; libsndfile reads through it
  SNDFILE* file_;  // none after a reopen that failed
  SF_INFO info_;
  std::unique_ptr<Resampler> resampler_;
  ChannelChooser channels_;
  sf_count_t position_ = 0;   // frames of the file read or skipped
  sf_count_t skipFrames_ = 0;  // length of the last skip over damage, 0 once decoding goes on
  sf_count_t pendingSilence_ = 0;  // skipped frames not yet given out as silence
  bool ended_ = false;
  std::vector<float> block_;
  std::vector<float> mono_;
};

// Mixes interleaved frames down to one channel. Channels are averaged, but a
// channel that is the inverse of the first (a miswired microphone) is turned
// over first, so that the two do not cancel out.
void downmix(const float* frames, std::size_t count, std::size_t channels, float* mono);

}  // namespace speech::whisper_backend
