/*
 * Walks the chunk list of a WAV header from offset 12 to the data chunk and works out the sizes
 * from the file's length. Nothing is written here: the result is a list of little-endian patches,
 * empty when the header stands as it is.
 */
#include "wav_sizes.hpp"

#include <algorithm>
#include <cstring>

namespace speech::whisper_backend {

namespace {

std::uint32_t littleEndian(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

HeaderPatch sizeAt(std::uint64_t offset, std::uint64_t size) {
  // Sizes past 32 bits stay at 0xFFFFFFFF; a bare cast would wrap them to a small number.
  const auto value = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFFF));
  return {offset, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}};
}

}  // namespace

std::vector<HeaderPatch> unfilledWavSizes(std::span<const std::uint8_t> head, std::uint64_t fileSize) {
  if (head.size() < 12 || std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "WAVE", 4) != 0) {
    return {};
  }
  // Chunks: a four-letter name, a size, the body padded to an even length.
  for (std::uint64_t at = 12; at + 8 <= head.size();) {
    const std::uint32_t size = littleEndian(head, static_cast<std::size_t>(at + 4));
    const std::uint64_t body = at + 8;
    if (std::memcmp(head.data() + at, "data", 4) == 0) {
      // Past this check fileSize is above 20, so neither subtraction below can wrap.
      if (size != 0 || fileSize <= body) return {};
      std::vector<HeaderPatch> patches{sizeAt(at + 4, fileSize - body)};
      if (littleEndian(head, 4) < fileSize - 8) patches.push_back(sizeAt(4, fileSize - 8));
      return patches;
    }
    // A size of 5 moves on by 6 bytes.
    at = body + size + (size & 1);
  }
  return {};
}

}  // namespace speech::whisper_backend
