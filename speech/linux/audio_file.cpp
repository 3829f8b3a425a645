/*
 * Reads an audio file and turns it into mono floats at the recogniser's rate. open checks the
 * header and hands the file handle to the object, which closes it when destroyed.
 * recogniserSamples averages the channels of each block, resamples if the rates differ, and limits
 * the range once at the end. It reads on from the current position without rewinding, so it yields
 * the audio once per opened file.
 */
#include "audio_file.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace speech::linux_backend {

namespace {

struct ResamplerDeleter {
  void operator()(SRC_STATE* state) const { src_delete(state); }
};

}  // namespace

Expected<std::unique_ptr<AudioFile>> SndAudioFile::open(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    return FrameworkError{"The audio file " + path + " could not be opened: " + sf_strerror(nullptr)};
  }
  if (info.channels < 1 || info.samplerate < 1) {
    // No object owns the handle yet, so it is closed by hand.
    sf_close(file);
    return FrameworkError{"The audio file " + path + " has no audio channels."};
  }
  return std::unique_ptr<AudioFile>(new SndAudioFile(file, info));
}

SndAudioFile::~SndAudioFile() { sf_close(file_); }

Expected<std::vector<float>> SndAudioFile::recogniserSamples() {
  constexpr sf_count_t kFrames = 8192;
  const auto channels = static_cast<std::size_t>(info_.channels);
  const double ratio = static_cast<double>(kRecogniserRate) / info_.samplerate;
  const bool resample = info_.samplerate != kRecogniserRate;

  int error = 0;
  std::unique_ptr<SRC_STATE, ResamplerDeleter> resampler;
  if (resample) {
    resampler.reset(src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error));
    if (!resampler) return FrameworkError{std::string("The audio could not be resampled: ") + src_strerror(error)};
  }

  // The header's length is only a hint (a damaged file may claim anything).
  constexpr double kReserveLimit = 30.0 * 60 * kRecogniserRate;
  std::vector<float> out;
  if (info_.frames > 0) {
    // The limit is thirty minutes, or 28,800,000 samples; longer audio just makes the vector grow.
    // Taking the minimum as doubles keeps an absurd frame count from overflowing the conversion.
    out.reserve(static_cast<std::size_t>(std::min(static_cast<double>(info_.frames) * ratio, kReserveLimit)) + 64);
  }
  std::vector<float> block(static_cast<std::size_t>(kFrames) * channels);
  std::vector<float> mono(static_cast<std::size_t>(kFrames));
  // At 48000 Hz the ratio is 1/3, so 8192 frames need 2731 places, plus 64 to spare.
  std::vector<float> converted(static_cast<std::size_t>(std::ceil(kFrames * ratio)) + 64);

  for (bool last = false; !last;) {
    const sf_count_t frames = sf_readf_float(file_, block.data(), kFrames);
    if (frames < 0) break;
    // A short block is not taken as the end, only an empty one, which still goes through the
    // resampler to flush it.
    last = frames == 0;
    const auto count = static_cast<std::size_t>(frames);
    for (std::size_t f = 0; f < count; ++f) {
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += block[f * channels + c];
      mono[f] = sum / static_cast<float>(channels);
    }
    if (!resample) {
      out.insert(out.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(count));
      continue;
    }
    // The resampler keeps a tail of its input; the last call flushes it.
    SRC_DATA data{};
    data.data_in = mono.data();
    data.input_frames = static_cast<long>(count);
    data.src_ratio = ratio;
    data.end_of_input = last ? 1 : 0;
    // One call may leave input unused, so the pointer advances by what was taken. After the last
    // block the loop repeats until nothing more comes out.
    do {
      data.data_out = converted.data();
      data.output_frames = static_cast<long>(converted.size());
      if ((error = src_process(resampler.get(), &data)) != 0) {
        return FrameworkError{std::string("The audio could not be resampled: ") + src_strerror(error)};
      }
      out.insert(out.end(), converted.begin(), converted.begin() + data.output_frames_gen);
      data.data_in += data.input_frames_used;
      data.input_frames -= data.input_frames_used;
    } while (data.input_frames > 0 || (last && data.output_frames_gen > 0));
  }
  // The end of the file and a decoding error can both stop the loop, so the error state tells them
  // apart.
  if (sf_error(file_) != SF_ERR_NO_ERROR) {
    return FrameworkError{std::string("The audio file could not be read: ") + sf_strerror(file_)};
  }
  // Resampling can overshoot 1.0, and std::clamp would let NaN through.
  for (float& v : out) v = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
  return out;
}

}  // namespace speech::linux_backend
