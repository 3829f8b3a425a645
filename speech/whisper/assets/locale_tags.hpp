#pragma once

// Locale identifiers as BCP 47 tags.
#include <optional>
#include <string>

namespace speech::whisper_backend {

// The canonical BCP 47 form of a locale identifier: subtags split on "-" or
// "_", letter case as BCP 47 writes it ("en_US", "EN-us" -> "en-US",
// "zh_hant_tw" -> "zh-Hant-TW"), deprecated language codes replaced ("iw"
// -> "he"), extensions and private use kept, a POSIX name's character set
// and modifier dropped ("en_US.UTF-8" -> "en-US"). Nothing when it is not a
// well-formed tag, or names no language ("und").
std::optional<std::string> canonicalTag(const std::string& identifier);

}  // namespace speech::whisper_backend
