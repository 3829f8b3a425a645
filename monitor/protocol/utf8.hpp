#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace monitor::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view text);

// True when every character is Unicode White_Space (an empty text counts).
// The text must be valid UTF-8.
bool is_blank(std::string_view text);

}  // namespace monitor::utf8
