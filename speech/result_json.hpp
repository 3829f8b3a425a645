#pragma once

#include <string>
#include <string_view>

namespace speech {

// The result object {"value":"<text>"}: compact, no line feed.
std::string resultObject(std::string_view value);

}  // namespace speech
