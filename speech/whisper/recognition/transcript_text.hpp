#pragma once

// The text of one recognised segment as it may enter a transcript.
#include <string>
#include <string_view>

namespace speech::whisper_backend {

// The spoken words of a segment: the recogniser's non-speech markers
// ("[BLANK_AUDIO]", "(music)", "*laughs*", music notes) removed, invalid
// UTF-8 replaced by U+FFFD, and each run of white space made one space.
std::string spokenText(std::string_view segment);

}  // namespace speech::whisper_backend
