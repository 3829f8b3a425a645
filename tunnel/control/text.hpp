#pragma once

#include <string>
#include <string_view>

namespace tunnel {

// White space trimmed from both ends: ASCII white space and the Unicode
// spaces (NEL, NBSP, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
std::string_view trimSpace(std::string_view text);

}  // namespace tunnel
