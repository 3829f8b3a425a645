/*
 * Brings mono samples to kRecogniserRate with libsamplerate, or passes them straight through when
 * they are already at that rate; either way NaN becomes silence and values are clamped to [-1, 1].
 * The converter carries state between blocks, so blocks must come in order, the last one flagged,
 * and reset must come before a new pass.
 */
#include "to_recogniser_rate.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

namespace speech::whisper_backend {

namespace {

// libsamplerate converts within a factor of 256 either way.
constexpr double kMaxRatio = 256.0;

}  // namespace

// Defined here so that the header needs nothing of libsamplerate. The state is still null if
// src_new failed, which src_delete accepts.
struct ToRecogniserRate::Converter {
  ~Converter() { src_delete(state); }
  SRC_STATE* state = nullptr;
  std::vector<float> converted;
};

Expected<std::unique_ptr<ToRecogniserRate>> ToRecogniserRate::make(double rate) {
  const double ratio = kRecogniserRate / rate;
  // Written as a negated range so that a NaN ratio is refused too. Rates from 62.5 Hz to 4096000
  // Hz pass.
  if (!(ratio <= kMaxRatio && ratio >= 1 / kMaxRatio)) {
    return FrameworkError{"has a sample rate of " + std::to_string(std::lround(rate)) +
                          " Hz, which cannot be converted for transcription."};
  }
  std::unique_ptr<ToRecogniserRate> to(new ToRecogniserRate(ratio));
  if (rate != kRecogniserRate) {
    to->converter_ = std::make_unique<Converter>();
    int error = 0;
    to->converter_->state = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
    if (to->converter_->state == nullptr) {
      return FrameworkError{std::string("could not be resampled: ") + src_strerror(error)};
    }
  }
  return to;
}

ToRecogniserRate::ToRecogniserRate(double ratio) : ratio_(ratio) {}
// Has to be defined where Converter is complete, for the unique_ptr to delete it.
ToRecogniserRate::~ToRecogniserRate() = default;

std::size_t ToRecogniserRate::blockFor(std::size_t samples) const {
  // At 48 kHz the ratio is 1/3, so 8192 output samples allow about 24576 of input. The minimum of
  // 1 keeps the block from being empty.
  return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(samples) / ratio_));
}

void ToRecogniserRate::reset() {
  if (converter_) src_reset(converter_->state);
}

std::optional<FrameworkError> ToRecogniserRate::convert(const float* mono, std::size_t count, bool last,
                                                        std::vector<float>& out) {
  const auto append = [&](const float* samples, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::isnan(samples[i]) ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f));
  };
  if (!converter_) {
    append(mono, count);
    return std::nullopt;
  }
  // The converter keeps a tail of its input; the last call flushes it.
  Converter& c = *converter_;
  // 960 samples at 48 kHz give 320 + 64. The margin also leaves room for output when a flush
  // brings no input.
  c.converted.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(count) * ratio_)) + 64);
  SRC_DATA data{};
  data.data_in = mono;
  data.input_frames = static_cast<long>(count);
  data.src_ratio = ratio_;
  data.end_of_input = last ? 1 : 0;
  do {
    data.data_out = c.converted.data();
    data.output_frames = static_cast<long>(c.converted.size());
    if (const int error = src_process(c.state, &data); error != 0) {
      return FrameworkError{std::string("The audio could not be resampled: ") + src_strerror(error)};
    }
    append(c.converted.data(), static_cast<std::size_t>(data.output_frames_gen));
    data.data_in += data.input_frames_used;
    // One pass may not use all the input, so the rest is offered again; on the last call the loop
    // also runs until nothing more comes out.
    data.input_frames -= data.input_frames_used;
  } while (data.input_frames > 0 || (last && data.output_frames_gen > 0));
  return std::nullopt;
}

}  // namespace speech::whisper_backend
