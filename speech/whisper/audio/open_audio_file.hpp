#pragma once

// An audio file opened by whichever reader reads it: the container readers
// here (WebM, Matroska, MP4 with Opus or PCM), libsndfile (WAV, AIFF, FLAC,
// Ogg, MP3, ...), then the platform's own decoder where there is one. A file
// that none reads is refused with what it is and what is read.
#include <memory>
#include <string>

#include "speech_framework.hpp"

namespace speech::whisper_backend {

// Opens only a regular file, never blocking on a FIFO or a device.
Expected<std::unique_ptr<AudioFile>> openAudioFile(const std::string& path);

}  // namespace speech::whisper_backend
