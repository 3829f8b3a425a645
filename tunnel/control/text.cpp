/*
 * Trims by matching white space as UTF-8 sequences of one to three bytes, first from the front and
 * then from the back.
 */
#include "text.hpp"

namespace tunnel {

namespace {

// Length of the white-space character at the start (or end) of `text`, or 0.
std::size_t leadingSpace(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](std::size_t i) { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0; };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::size_t trailingSpace(std::string_view t) {
  // Tries ever longer tails and accepts one only if a single space character fills it. For 61 C2
  // A0, the tail A0 fails and C2 A0 gives 2.
  for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    const std::string_view tail = t.substr(t.size() - len);
    if (leadingSpace(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  // A view into the caller's bytes, valid only as long as they are.
  return text;
}

}  // namespace tunnel
