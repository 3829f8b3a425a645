#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace speech {

// `value` as a JSON string, quotes included.
std::string jsonString(std::string_view value);

// The result object {"value":"<text>"}: compact, no line feed.
std::string resultObject(std::string_view value);

// The lines `listen` writes, each compact JSON ended by a line feed.
std::string partialLine(std::string_view text);
std::string finalLine(std::string_view text, std::int64_t startMs, std::int64_t endMs);
std::string doneLine(std::string_view text);

}  // namespace speech
