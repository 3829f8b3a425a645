#pragma once

// Raw PCM read from a descriptor (the program's standard input) as the
// host writes it, made into 16 kHz samples for the recogniser.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pcm_framer.hpp"
#include "sample_source.hpp"
#include "to_recogniser_rate.hpp"
#include "unique_fd.hpp"

namespace speech::whisper_backend {

class PcmStream : public DecodedAudioStream {
 public:
  // Starts reading `fd` (not taken: it stays open); an error when the rate
  // cannot be converted.
  static Expected<std::unique_ptr<PcmStream>> open(int fd, const PcmFormat& format);
  ~PcmStream() override;
  PcmStream(const PcmStream&) = delete;
  PcmStream& operator=(const PcmStream&) = delete;

  // An error once the input failed, or ended inside a sample.
  Expected<bool> take(std::vector<float>& out) override;
  std::size_t waiting() const override;
  bool ended() const override;

  // Bytes read ahead of the recogniser at most: past them the reader waits,
  // and the host's writes with it (64 MiB: over five minutes of the widest
  // format at 48 kHz).
  static constexpr std::size_t kMostWaiting = 64u << 20;

 private:
  PcmStream(int fd, const PcmFormat& format, std::unique_ptr<ToRecogniserRate> rate, UniqueFd wakeRead, UniqueFd wakeWrite);
  void read();

  const int fd_;
  const PcmFormat format_;
  PcmFramer framer_;                       // the taker's
  std::unique_ptr<ToRecogniserRate> rate_;  // the taker's
  std::vector<float> samples_;              // the taker's: at the input's rate
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;  // written to stop the reader

  // Guards what the reader hands to the taker: the bytes read and not yet
  // taken, and how the input ended.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<unsigned char> bytes_;
  bool ended_ = false;
  bool stopping_ = false;
  std::string readError_;

  // The reader: the host's writes are taken as they come, so that its
  // capture never waits while the recogniser decodes a window, and the end
  // of the input is known at once (a pass under way is then cut short).
  std::thread reader_;
};

}  // namespace speech::whisper_backend
