#pragma once

// Speech to text with whisper.cpp: Silero voice activity detection finds the
// stretches of speech, and Whisper transcribes them packed into its 30-second
// windows. Silence and noise never reach Whisper, which would make up words
// for them.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech_framework.hpp"

namespace speech::linux_backend {

struct Recognition {
  std::filesystem::path model;
  std::filesystem::path voiceActivityModel;
  std::string language;  // Whisper's language code
};

// Transcribes 16 kHz mono samples, calling onText with the text of each
// segment in order as it is recognised. Audio without speech gives no text.
std::optional<FrameworkError> recognise(const std::vector<float>& samples, const Recognition& recognition,
                                        const std::function<void(std::string_view)>& onText);

// A stretch of samples, [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
  bool operator==(const Span&) const = default;
};

// Groups stretches of speech, in order, into windows that hold them one
// after the other with `gap` samples of silence between them and at most
// `window` samples in all. A stretch longer than a window is cut into
// windows of its own.
std::vector<std::vector<Span>> packSpeech(const std::vector<Span>& speech, std::size_t window, std::size_t gap);

}  // namespace speech::linux_backend
