#pragma once

// Raw PCM as it arrives, in pieces of any size, made into samples: bytes
// in, the samples of every whole one out, the bytes of a sample cut in two
// kept for the next piece. No I/O.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech_framework.hpp"

namespace speech::whisper_backend {

class PcmFramer {
 public:
  explicit PcmFramer(PcmFormat::Encoding encoding);

  // Appends the samples the bytes complete to `out`: 16-bit ones scaled to
  // [-1, 1), 32-bit floats as they are.
  void push(std::span<const unsigned char> bytes, std::vector<float>& out);
  // At the end of the input: why it is not whole samples, if it is not.
  std::optional<std::string> finish() const;

  std::size_t sampleBytes() const { return size_; }

 private:
  PcmFormat::Encoding encoding_;
  std::size_t size_;
  unsigned char held_[4] = {};
  std::size_t heldBytes_ = 0;
  std::size_t total_ = 0;  // bytes pushed
};

}  // namespace speech::whisper_backend
