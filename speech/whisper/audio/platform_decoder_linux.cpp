#include "platform_decoder.hpp"

namespace speech::whisper_backend {

// Linux has no audio decoder of its own; libsndfile and the container
// readers are all there is.
std::unique_ptr<DecodedAudioFile> openWithPlatformDecoder(UniqueFd&, std::uint64_t) { return nullptr; }

std::string platformDecoderFormats() { return ""; }

}  // namespace speech::whisper_backend
