#include "audio_file.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

namespace speech::linux_backend {

Expected<std::unique_ptr<AudioFile>> SndAudioFile::open(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    return FrameworkError{"The audio file " + path + " could not be opened: " + sf_strerror(nullptr)};
  }
  if (info.channels < 1 || info.samplerate < 1) {
    sf_close(file);
    return FrameworkError{"The audio file " + path + " has no audio channels."};
  }
  return std::unique_ptr<AudioFile>(new SndAudioFile(file, info));
}

SndAudioFile::~SndAudioFile() { sf_close(file_); }

Expected<std::vector<std::int16_t>> SndAudioFile::recogniserSamples() {
  const auto channels = static_cast<std::size_t>(info_.channels);
  std::vector<float> mono;
  std::vector<float> block(4096 * channels);
  for (;;) {
    const sf_count_t frames = sf_readf_float(file_, block.data(), 4096);
    if (frames <= 0) break;
    for (sf_count_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += block[static_cast<std::size_t>(f) * channels + c];
      mono.push_back(sum / static_cast<float>(channels));
    }
  }
  if (sf_error(file_) != SF_ERR_NO_ERROR) return FrameworkError{std::string("The audio file could not be read: ") + sf_strerror(file_)};

  std::vector<float> resampled;
  if (info_.samplerate == kRecogniserRate || mono.empty()) {
    resampled = std::move(mono);
  } else {
    const double ratio = static_cast<double>(kRecogniserRate) / info_.samplerate;
    resampled.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) * ratio)) + 16);
    SRC_DATA data{};
    data.data_in = mono.data();
    data.input_frames = static_cast<long>(mono.size());
    data.data_out = resampled.data();
    data.output_frames = static_cast<long>(resampled.size());
    data.src_ratio = ratio;
    if (const int error = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1); error != 0) {
      return FrameworkError{std::string("The audio could not be resampled: ") + src_strerror(error)};
    }
    resampled.resize(static_cast<std::size_t>(data.output_frames_gen));
  }

  std::vector<std::int16_t> samples(resampled.size());
  std::transform(resampled.begin(), resampled.end(), samples.begin(), [](float v) {
    return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
  });
  return samples;
}

}  // namespace speech::linux_backend
