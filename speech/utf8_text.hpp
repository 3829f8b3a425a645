#pragma once

// UTF-8 text from bytes of unknown origin: the recogniser's output, paths.
#include <cstddef>
#include <string>
#include <string_view>

namespace speech {

// The length of the valid UTF-8 sequence at `at` (overlong forms,
// surrogates and values past U+10FFFF are invalid), or 0 when none starts
// there.
std::size_t utf8SequenceAt(std::string_view text, std::size_t at);

// Lossy UTF-8: each invalid sequence becomes U+FFFD.
std::string validUtf8(std::string_view text);

// Text for a message that must stay one line: control characters written as
// \n, \r, \t or \xNN, and bytes that are not UTF-8 as \xNN.
std::string oneLine(std::string_view text);

}  // namespace speech
