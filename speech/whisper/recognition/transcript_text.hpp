#pragma once

// The text of one recognised segment as it may enter a transcript.
#include <string>
#include <string_view>
#include <vector>

namespace speech::whisper_backend {

// The spoken words of a segment: the recogniser's non-speech markers
// ("[BLANK_AUDIO]", "(music)", "*laughs*", music notes) removed, invalid
// UTF-8 replaced by U+FFFD, and each run of white space made one space.
std::string spokenText(std::string_view segment);

// A word without letter case and punctuation ("." for punctuation alone),
// to tell whether two texts say the same.
std::string bareWord(std::string_view word);

// How many of the words (bare) come before the text goes round in a loop: a
// run of two words or more said again at once, or one word three times.
// Whisper loops so on audio that stops mid-word, as the audio of speech
// still being spoken does; what it heard is kept once.
std::size_t wordsBeforeLoop(const std::vector<std::string>& bare);
std::string withoutLoops(std::string_view text);

}  // namespace speech::whisper_backend
