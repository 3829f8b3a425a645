#pragma once

// The platform's own audio decoder, for the files that the readers here do
// not read: Core Audio's on macOS (AAC in M4A or MP4, ALAC and the rest it
// knows), none on Linux (platform_decoder_linux.cpp).
#include <cstdint>
#include <memory>
#include <string>

#include "sample_source.hpp"
#include "unique_fd.hpp"

namespace speech::whisper_backend {

// The file of `fd` (a regular file of `size` bytes) as 16 kHz mono samples,
// read through the descriptor, which the decoder takes; none, and `fd`
// left as it was, when the platform has no decoder or it does not read the
// file.
std::unique_ptr<DecodedAudioFile> openWithPlatformDecoder(UniqueFd& fd, std::uint64_t size);

// What that decoder reads, for messages; empty where there is none.
std::string platformDecoderFormats();

}  // namespace speech::whisper_backend
