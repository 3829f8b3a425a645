#include "matroska_blocks.hpp"

#include <bit>

namespace speech::whisper_backend {

std::size_t vintLength(std::uint8_t first) { return first == 0 ? 0 : static_cast<std::size_t>(std::countl_zero(first)) + 1; }

Vint readVint(std::span<const std::uint8_t> bytes) {
  const std::size_t length = bytes.size();
  std::uint64_t value = bytes[0] & (0xFFu >> length);
  for (std::size_t i = 1; i < length; ++i) value = value << 8 | bytes[i];
  return {value, value == (std::uint64_t{1} << (7 * length)) - 1};
}

std::optional<BlockFrames> blockFrames(std::span<const std::uint8_t> block) {
  // The track number, a 16-bit time relative to the cluster, the flags.
  if (block.empty()) return std::nullopt;
  const std::size_t trackLength = vintLength(block[0]);
  if (trackLength == 0 || block.size() < trackLength + 3) return std::nullopt;
  BlockFrames out{readVint(block.first(trackLength)).value, {}};
  const std::uint8_t lacing = (block[trackLength + 2] >> 1) & 3;
  auto rest = block.subspan(trackLength + 3);
  if (lacing == 0) {
    out.frames.push_back(rest);
    return out;
  }
  if (rest.empty()) return std::nullopt;
  const std::size_t count = std::size_t{rest[0]} + 1;
  rest = rest.subspan(1);
  std::vector<std::uint64_t> sizes;
  if (lacing == 2) {  // fixed: all the same size
    if (rest.size() % count != 0) return std::nullopt;
    sizes.assign(count, rest.size() / count);
  } else {
    // Xiph: each size but the last as a run of 255s and a smaller byte.
    // EBML: the first size as an integer, the others as signed differences
    // from the one before. The last frame takes what is left.
    std::size_t at = 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
      std::uint64_t size = 0;
      if (lacing == 1) {
        std::uint8_t byte = 255;
        while (byte == 255) {
          if (at >= rest.size()) return std::nullopt;
          byte = rest[at++];
          size += byte;
        }
      } else {
        if (at >= rest.size()) return std::nullopt;
        const std::size_t length = vintLength(rest[at]);
        if (length == 0 || at + length > rest.size()) return std::nullopt;
        const std::uint64_t raw = readVint(rest.subspan(at, length)).value;
        at += length;
        if (i == 0) {
          size = raw;
        } else {
          const auto bias = static_cast<std::int64_t>((std::uint64_t{1} << (7 * length - 1)) - 1);
          const auto signedSize = static_cast<std::int64_t>(sizes.back()) + static_cast<std::int64_t>(raw) - bias;
          if (signedSize < 0) return std::nullopt;
          size = static_cast<std::uint64_t>(signedSize);
        }
      }
      sizes.push_back(size);
      total += size;
      if (total > rest.size()) return std::nullopt;
    }
    rest = rest.subspan(at);
    if (total > rest.size()) return std::nullopt;
    sizes.push_back(rest.size() - total);
  }
  std::size_t at = 0;
  for (const auto size : sizes) {
    out.frames.push_back(rest.subspan(at, static_cast<std::size_t>(size)));
    at += static_cast<std::size_t>(size);
  }
  return out;
}

}  // namespace speech::whisper_backend
