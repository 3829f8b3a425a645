#pragma once

// Recordings whose channels carry different sounds (a voice on one
// microphone, the hiss of an unused input on the other) are best heard
// through the channel with the voice alone: averaging mixes the hiss in.
// Speech rises and falls above the channel's own floor; hiss and hum stay
// at theirs. The chooser follows each channel's floor (its quietest 10 ms
// frames, allowed to rise slowly) and the energy above it (averaged over
// about a second); while one channel has more than kClearlyMore times the
// energy above its floor of every other, that channel alone is taken, and
// otherwise the channels are mixed as downmix() does.
#include <cstddef>
#include <vector>

namespace speech::whisper_backend {

// Mixes interleaved frames down to one channel. Channels are averaged, but a
// channel that is the inverse of the first (a miswired microphone) is turned
// over first, so that the two do not cancel out.
void downmix(const float* frames, std::size_t count, std::size_t channels, float* mono);

class ChannelChooser {
 public:
  static constexpr double kClearlyMore = 4.0;

  ChannelChooser(std::size_t channels, int rate);

  // Mixes `count` interleaved frames down to `mono`.
  void mix(const float* frames, std::size_t count, float* mono);
  // Forgets what was heard: the same frames give the same mix again.
  void reset();

 private:
  void take(std::size_t channel, double frameEnergy);

  std::size_t channels_;
  std::size_t frameLength_;  // 10 ms of frames
  std::vector<double> floor_, above_;
  std::vector<double> sums_;  // this frame's energy so far, per channel
  std::size_t inFrame_ = 0;
};

}  // namespace speech::whisper_backend
