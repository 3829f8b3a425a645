#pragma once

// Speech to text with whisper.cpp: Silero voice activity detection finds the
// stretches of speech, and Whisper transcribes them packed into its 30-second
// windows. Silence and noise never reach Whisper, which would make up words
// for them. The audio is read twice as a stream, once to find the speech and
// once to transcribe it, so that only one window of it is ever held.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sample_source.hpp"

namespace speech::whisper_backend {

struct Recognition {
  std::filesystem::path model;
  std::filesystem::path voiceActivityModel;
  std::string language;        // Whisper's language code
  std::filesystem::path slots;  // where transcriptions running at once meet to share the CPUs
};

// Transcribes the audio, calling onText with the text of each segment in the
// order of the recording. Audio without speech gives no text. Gives the
// number of samples the recording holds.
Expected<std::size_t> recognise(SampleSource& audio, const Recognition& recognition,
                                        const std::function<void(std::string_view)>& onText);

}  // namespace speech::whisper_backend
