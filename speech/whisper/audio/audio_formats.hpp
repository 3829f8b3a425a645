#pragma once

// What a file is, told from its first bytes, for the message that says why
// it is not read; and what the program reads.
#include <cstdint>
#include <span>
#include <string>

namespace speech::whisper_backend {

struct Format {
  std::string description;  // "a WAV file", "an Ogg file with Speex audio", "a PDF document"; empty when unknown
  bool read;                // one this program reads (so a failure means damage)
};
// The format the bytes begin.
Format formatOf(std::span<const std::uint8_t> head);

// The formats this program reads, as a sentence; `platformFormats` adds
// what the platform's own decoder reads (empty where there is none).
std::string formatsRead(const std::string& platformFormats);

}  // namespace speech::whisper_backend
