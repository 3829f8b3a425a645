/*
 * Turns byte pieces of any length into float samples, carrying the start of a split sample in
 * held_ from one push to the next. A push first completes that sample, then decodes whole ones
 * straight from the piece, then keeps the remainder; finish reports a remainder still held.
 */
#include "pcm_framer.hpp"

#include <cstdint>
#include <cstring>

namespace speech::whisper_backend {

PcmFramer::PcmFramer(PcmFormat::Encoding encoding)
    : encoding_(encoding), size_(encoding == PcmFormat::Encoding::S16le ? 2 : 4) {}

namespace {

float sampleAt(const unsigned char* bytes, PcmFormat::Encoding encoding) {
  if (encoding == PcmFormat::Encoding::S16le) {
    // The low byte comes first on any machine: 0x00, 0x80 makes 0x8000, which is -32768 as int16_t
    // and so -1.0.
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
    return static_cast<float>(value) / 32768.0f;
  }
  const std::uint32_t bits = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                             static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

void PcmFramer::push(std::span<const unsigned char> bytes, std::vector<float>& out) {
  total_ += bytes.size();
  std::size_t at = 0;
  if (heldBytes_ > 0) {
    while (heldBytes_ < size_ && at < bytes.size()) held_[heldBytes_++] = bytes[at++];
    // The piece ran out before the sample was complete, so out gains nothing.
    if (heldBytes_ < size_) return;
    out.push_back(sampleAt(held_, encoding_));
    heldBytes_ = 0;
  }
  out.reserve(out.size() + (bytes.size() - at) / size_);
  for (; at + size_ <= bytes.size(); at += size_) out.push_back(sampleAt(bytes.data() + at, encoding_));
  // Fewer than size_ bytes are left and heldBytes_ is 0 here, so held_ cannot overflow.
  for (; at < bytes.size(); ++at) held_[heldBytes_++] = bytes[at];
}

std::optional<std::string> PcmFramer::finish() const {
  if (heldBytes_ == 0) return std::nullopt;
  return "The audio input ended inside a sample: " + std::to_string(total_) + " bytes are not a whole number of " +
         std::to_string(size_) + "-byte samples.";
}

}  // namespace speech::whisper_backend
