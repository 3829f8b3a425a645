#pragma once

// Audio files through libsndfile (WAV, AIFF, FLAC, Ogg, MP3, CAF, ...),
// decoded as a stream of what the recogniser takes: 16 kHz mono samples in
// [-1, 1], one block at a time, so that no more than a block is held
// whatever the file's length.
#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_choice.hpp"
#include "sample_source.hpp"
#include "speech_framework.hpp"
#include "to_recogniser_rate.hpp"
#include "unique_fd.hpp"
#include "wav_sizes.hpp"

namespace speech::whisper_backend {

class SndAudioFile : public DecodedAudioFile {
 public:
  // Reads the header of the regular file of `fd` (`size` bytes long), with
  // `patches` laid over its bytes, and takes the descriptor. None, with
  // libsndfile's reason in `why` and `fd` left as it was, when libsndfile
  // does not read the file; an error (to follow "The audio file X ") when
  // it does but its audio cannot be transcribed.
  static Expected<std::unique_ptr<SndAudioFile>> open(UniqueFd& fd, std::uint64_t size, std::vector<HeaderPatch> patches,
                                                      std::string& why);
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

  // What libsndfile reads through: the file, with the patches laid over it.
  struct Bytes {
    UniqueFd fd;
    std::uint64_t size;
    std::vector<HeaderPatch> patches;
    std::uint64_t position = 0;
  };

 private:
  SndAudioFile(std::unique_ptr<Bytes> bytes, SNDFILE* file, SF_INFO info);
  // Opens libsndfile on the bytes from their start.
  SNDFILE* reopen(SF_INFO& info);
  // Reopens the file past a damaged stretch; the frame decoding resumes at.
  std::optional<sf_count_t> skipDamage();

  std::unique_ptr<Bytes> bytes_;
  SNDFILE* file_;  // none after a reopen that failed
  SF_INFO info_;
  std::unique_ptr<ToRecogniserRate> rate_;
  ChannelChooser channels_;
  sf_count_t position_ = 0;   // frames of the file read or skipped
  sf_count_t skipFrames_ = 0;  // length of the last skip over damage, 0 once decoding goes on
  sf_count_t pendingSilence_ = 0;  // skipped frames not yet given out as silence
  bool ended_ = false;
  std::vector<float> block_;
  std::vector<float> mono_;
};

}  // namespace speech::whisper_backend
