#pragma once

// Locale identifiers as BCP 47 tags, through ICU.
#include <optional>
#include <string>
#include <string_view>

namespace speech::linux_backend {

// The canonical BCP 47 form of a locale identifier ("en_US", "en-us" ->
// "en-US"), or nothing when it cannot be parsed.
std::optional<std::string> canonicalTag(const std::string& identifier);

// A bare language with its most likely region ("fr" -> "fr-FR"), or nothing
// when CLDR names none.
std::optional<std::string> likelyRegionTag(std::string_view language);

}  // namespace speech::linux_backend
