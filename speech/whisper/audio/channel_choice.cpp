#include "channel_choice.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace speech::whisper_backend {

namespace {

// Per 10 ms frame: the floor may rise by a fifth a second, the energy
// above it is averaged over about a second.
constexpr double kFloorRise = 1.002;
constexpr double kAboveWeight = 0.01;

}  // namespace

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

ChannelChooser::ChannelChooser(std::size_t channels, int rate)
    : channels_(channels), frameLength_(std::max<std::size_t>(1, static_cast<std::size_t>(rate) / 100)) {
  reset();
}

void ChannelChooser::reset() {
  floor_.assign(channels_, std::numeric_limits<double>::max());
  above_.assign(channels_, 0.0);
  sums_.assign(channels_, 0.0);
  inFrame_ = 0;
}

void ChannelChooser::take(std::size_t channel, double frameEnergy) {
  double& floor = floor_[channel];
  floor = std::min(floor == std::numeric_limits<double>::max() ? frameEnergy : floor * kFloorRise, frameEnergy);
  above_[channel] += kAboveWeight * (std::max(0.0, frameEnergy - 2 * floor) - above_[channel]);
}

void ChannelChooser::mix(const float* frames, std::size_t count, float* mono) {
  if (channels_ < 2) return downmix(frames, count, channels_, mono);
  // The statistics move frame by frame; the choice is made once a block,
  // from what was heard before it and in it.
  for (std::size_t f = 0; f < count; ++f) {
    for (std::size_t c = 0; c < channels_; ++c) {
      const double v = frames[f * channels_ + c];
      sums_[c] += v * v;
    }
    if (++inFrame_ == frameLength_) {
      for (std::size_t c = 0; c < channels_; ++c) {
        take(c, sums_[c] / static_cast<double>(frameLength_));
        sums_[c] = 0;
      }
      inFrame_ = 0;
    }
  }
  const auto best = static_cast<std::size_t>(std::max_element(above_.begin(), above_.end()) - above_.begin());
  bool clear = above_[best] > 0;
  for (std::size_t c = 0; c < channels_ && clear; ++c) clear = c == best || above_[best] > kClearlyMore * above_[c];
  if (!clear) return downmix(frames, count, channels_, mono);
  for (std::size_t f = 0; f < count; ++f) mono[f] = frames[f * channels_ + best];
}

}  // namespace speech::whisper_backend
