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

// Bytes from the operating system as text: each maximal invalid sequence
// becomes one U+FFFD.
std::string lossy(std::string_view bytes);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary. The text must be valid UTF-8.
std::string_view cut(std::string_view text, std::size_t max_bytes);

}  // namespace monitor::utf8
