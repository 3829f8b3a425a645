#pragma once

// The pieces of Matroska's encoding that the reader decodes from memory:
// variable-length integers and the frames of a block.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace speech::whisper_backend {

// The length (1 to 8) of a variable-length integer from its first byte; 0
// for a first byte of 0, which starts none.
std::size_t vintLength(std::uint8_t first);

struct Vint {
  std::uint64_t value;  // without its length marker
  bool allOnes;         // every value bit set: an element size left unknown
};
// `bytes` holds exactly the integer, vintLength(bytes[0]) of them.
Vint readVint(std::span<const std::uint8_t> bytes);

struct BlockFrames {
  std::uint64_t track;
  std::vector<std::span<const std::uint8_t>> frames;  // into the block
};
// The track and frames of a SimpleBlock's or Block's body, unlaced (Xiph,
// fixed-size and EBML lacing); none when the body does not hold together.
std::optional<BlockFrames> blockFrames(std::span<const std::uint8_t> block);

}  // namespace speech::whisper_backend
