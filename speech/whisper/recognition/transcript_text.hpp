#pragma once

// The text of one recognised segment as it may enter a transcript.
#include <string>
#include <string_view>

namespace speech::whisper_backend {

// The spoken words of a segment: the recogniser's non-speech markers
// ("[BLANK_AUDIO]", "(music)", "*laughs*", music notes) removed, invalid
// UTF-8 replaced by U+FFFD, and each run of white space made one space.
std::string spokenText(std::string_view segment);

// Text cut where it starts to go round in a loop: a run of two words or
// more said again at once, or one word three times (letter case and
// punctuation aside). Whisper loops so on audio that stops mid-word, as the
// audio of speech still being spoken does; what it heard is said once.
std::string withoutLoops(std::string_view text);

}  // namespace speech::whisper_backend
