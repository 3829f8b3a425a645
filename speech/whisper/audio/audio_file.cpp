#include "audio_file.hpp"

#include <fcntl.h>
#include <samplerate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace speech::whisper_backend {

namespace {

constexpr sf_count_t kBlockFrames = 8192;
constexpr std::size_t kMaxBlockOutput = 65536;  // samples a block may resample to
constexpr sf_count_t kFirstSkip = 4096;         // a FLAC block, the usual unit of damage
// libsamplerate converts within a factor of 256 either way.
constexpr double kMaxRatio = 256.0;

std::string describe(const std::string& path) { return "The audio file " + path; }

}  // namespace

struct Resampler {
  explicit Resampler(double ratio) : ratio(ratio) {}
  ~Resampler() { src_delete(state); }
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  double ratio;
  SRC_STATE* state = nullptr;
  std::vector<float> converted;
};

void downmix(const float* frames, std::size_t count, std::size_t channels, float* mono) {
  if (channels == 1) {
    std::copy(frames, frames + count, mono);
    return;
  }
  // Each channel's sign relative to the first: a strongly negative
  // correlation means it carries the same sound turned over.
  std::vector<float> sign(channels, 1.0f);
  double first = 0;
  for (std::size_t f = 0; f < count; ++f) first += static_cast<double>(frames[f * channels]) * frames[f * channels];
  for (std::size_t c = 1; c < channels; ++c) {
    double dot = 0;
    double energy = 0;
    for (std::size_t f = 0; f < count; ++f) {
      const double v = frames[f * channels + c];
      dot += v * frames[f * channels];
      energy += v * v;
    }
    if (dot < -0.5 * std::sqrt(first * energy)) sign[c] = -1.0f;
  }
  for (std::size_t f = 0; f < count; ++f) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += sign[c] * frames[f * channels + c];
    mono[f] = sum / static_cast<float>(channels);
  }
}

Expected<std::unique_ptr<AudioFile>> SndAudioFile::open(const std::string& path) {
  // Non-blocking, so that a FIFO or a device cannot hold the open up; only a
  // regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return FrameworkError{describe(path) + " could not be opened: " + std::strerror(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return FrameworkError{describe(path) + " is not a regular file."};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  SF_INFO info{};
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  if (file == nullptr) {
    ::close(fd);
    return FrameworkError{describe(path) + " could not be opened: " + sf_strerror(nullptr)};
  }
  std::unique_ptr<SndAudioFile> audio(new SndAudioFile(fd, file, info));
  if (info.channels < 1 || info.samplerate < 1) return FrameworkError{describe(path) + " has no audio channels."};
  const double ratio = static_cast<double>(kRecogniserRate) / info.samplerate;
  if (ratio > kMaxRatio || ratio < 1 / kMaxRatio) {
    return FrameworkError{describe(path) + " has a sample rate of " + std::to_string(info.samplerate) +
                          " Hz, which cannot be converted for transcription."};
  }
  if (info.samplerate != kRecogniserRate) {
    audio->resampler_ = std::make_unique<Resampler>(ratio);
    int error = 0;
    audio->resampler_->state = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
    if (audio->resampler_->state == nullptr) {
      return FrameworkError{std::string("The audio could not be resampled: ") + src_strerror(error)};
    }
  }
  return std::unique_ptr<AudioFile>(std::move(audio));
}

SndAudioFile::SndAudioFile(int fd, SNDFILE* file, SF_INFO info)
    : fd_(fd), file_(file), info_(info), channels_(static_cast<std::size_t>(info.channels), info.samplerate) {}

SndAudioFile::~SndAudioFile() {
  if (file_ != nullptr) sf_close(file_);
  ::close(fd_);
}

std::optional<FrameworkError> SndAudioFile::rewind() {
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
  SF_INFO info{};
  if (::lseek(fd_, 0, SEEK_SET) != 0 || (file_ = sf_open_fd(fd_, SFM_READ, &info, SF_FALSE)) == nullptr) {
    return FrameworkError{std::string("The audio file could not be read again: ") + sf_strerror(nullptr)};
  }
  info_ = info;
  position_ = 0;
  skipFrames_ = 0;
  pendingSilence_ = 0;
  ended_ = false;
  if (resampler_) src_reset(resampler_->state);
  channels_.reset();
  return std::nullopt;
}

std::optional<sf_count_t> SndAudioFile::skipDamage() {
  // libsndfile cannot go on once its decoder has lost its way, but a fresh
  // decoder seeks past the damage. Each skip in a row is twice as long.
  skipFrames_ = skipFrames_ == 0 ? kFirstSkip : skipFrames_ * 2;
  const sf_count_t target = position_ + skipFrames_;
  if (!info_.seekable || position_ >= info_.frames || target >= info_.frames) return std::nullopt;
  sf_close(file_);
  file_ = nullptr;
  SF_INFO info{};
  if (::lseek(fd_, 0, SEEK_SET) != 0 || (file_ = sf_open_fd(fd_, SFM_READ, &info, SF_FALSE)) == nullptr) {
    return std::nullopt;
  }
  if (sf_seek(file_, target, SEEK_SET) != target) return std::nullopt;
  return target;
}

Expected<bool> SndAudioFile::decode(std::vector<float>& out) {
  if (ended_) return false;
  const auto channels = static_cast<std::size_t>(info_.channels);
  // A block never resamples to more than kMaxBlockOutput samples, whatever
  // the ratio.
  const sf_count_t frames =
      resampler_ ? std::clamp(static_cast<sf_count_t>(kMaxBlockOutput / resampler_->ratio), sf_count_t{1}, kBlockFrames)
                 : kBlockFrames;
  block_.resize(static_cast<std::size_t>(frames) * channels);
  mono_.resize(static_cast<std::size_t>(frames));

  sf_count_t read = 0;
  while (file_ != nullptr && (read = sf_readf_float(file_, block_.data(), frames)) <= 0) {
    // The end, or damage before the end the header announced.
    const auto resumed = skipDamage();
    if (!resumed) {
      read = 0;
      break;
    }
    // The skipped stretch becomes silence once decoding resumes after it.
    pendingSilence_ += *resumed - position_;
    position_ = *resumed;
  }
  const bool last = read <= 0;
  if (!last) {
    skipFrames_ = 0;
    const std::size_t count = static_cast<std::size_t>(read);
    std::fill(mono_.begin(), mono_.end(), 0.0f);
    for (; pendingSilence_ > 0; pendingSilence_ -= std::min(pendingSilence_, frames)) {
      if (auto error = emit(mono_.data(), static_cast<std::size_t>(std::min(pendingSilence_, frames)), false, out)) {
        return *error;
      }
    }
    position_ += read;
    channels_.mix(block_.data(), count, mono_.data());
    if (auto error = emit(mono_.data(), count, false, out)) return *error;
    return true;
  }
  ended_ = true;
  pendingSilence_ = 0;
  if (auto error = emit(mono_.data(), 0, true, out)) return *error;
  return false;
}

std::optional<FrameworkError> SndAudioFile::emit(const float* mono, std::size_t count, bool last, std::vector<float>& out) {
  const auto append = [&](const float* samples, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::isnan(samples[i]) ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f));
  };
  if (!resampler_) {
    append(mono, count);
    return std::nullopt;
  }
  // The resampler keeps a tail of its input; the last call flushes it.
  Resampler& r = *resampler_;
  r.converted.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(count) * r.ratio)) + 64);
  SRC_DATA data{};
  data.data_in = mono;
  data.input_frames = static_cast<long>(count);
  data.src_ratio = r.ratio;
  data.end_of_input = last ? 1 : 0;
  do {
    data.data_out = r.converted.data();
    data.output_frames = static_cast<long>(r.converted.size());
    if (const int error = src_process(r.state, &data); error != 0) {
      return FrameworkError{std::string("The audio could not be resampled: ") + src_strerror(error)};
    }
    append(r.converted.data(), static_cast<std::size_t>(data.output_frames_gen));
    data.data_in += data.input_frames_used;
    data.input_frames -= data.input_frames_used;
  } while (data.input_frames > 0 || (last && data.output_frames_gen > 0));
  return std::nullopt;
}

}  // namespace speech::whisper_backend
