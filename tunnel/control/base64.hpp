#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

// Standard base64 with "=" padding.
std::string base64Encode(std::string_view bytes);
// Strict decoding: the length a multiple of 4, padding only at the end.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tunnel
