#include "channel_choice.hpp"

#include <algorithm>
#include <limits>

#include "audio_file.hpp"

namespace speech::whisper_backend {

namespace {

// Per 10 ms frame: the floor may rise by a fifth a second, the energy
// above it is averaged over about a second.
constexpr double kFloorRise = 1.002;
constexpr double kAboveWeight = 0.01;

}  // namespace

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
