#pragma once

// On macOS, audio in the formats the platform's own decoder reads (Core
// Audio's ExtAudioFile: AAC in .m4a, ALAC, MP3 and the rest), for the files
// libsndfile does not read. The platform converts to 16 kHz float frames of
// the file's channels, which are mixed down as the libsndfile reader does.
#include <memory>
#include <string>

#include "speech_framework.hpp"

namespace speech::whisper_backend {

Expected<std::unique_ptr<AudioFile>> openWithPlatformDecoder(const std::string& path);

}  // namespace speech::whisper_backend
