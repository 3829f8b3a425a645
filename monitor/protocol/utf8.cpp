/*
 * Checks, repairs and shortens UTF-8 text held in plain byte strings. Validation, repair and the
 * blank test step through the text with sequence_length, which decodes one character or returns 0;
 * repair then asks invalid_length how many bytes to replace.
 */
#include "utf8.hpp"

namespace monitor::utf8 {

namespace {

// Length of the valid sequence at text[i], or 0 when it is not valid.
std::size_t sequence_length(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t len;
  std::uint32_t min;
  // C0 and C1 are left out because they could only start overlong forms, and leads above F4 would
  // exceed 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, min = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, min = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The bit patterns alone let some bad forms through: E0 80 80 decodes to 0, below the three-byte
  // minimum, and ED A0 80 to the surrogate D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the longest prefix at text[i] that could still begin a valid
// sequence (at least 1); this is what one U+FFFD replaces.
std::size_t invalid_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  while (k < len && i + k < text.size()) {
    const unsigned char c = byte(i + k);
    // E2 82 followed by 'A' stops at two, so the pair becomes one U+FFFD and the A survives. ED A0
    // 80 fails at its second byte, and each of its bytes is replaced separately.
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
    ++k;
  }
  return k;
}

}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out += bytes[i++];
      continue;
    }
    std::uint32_t cp;
    const std::size_t len = sequence_length(bytes, i, cp);
    if (len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_length(bytes, i);
    }
  }
  return out;
}

// Backs up from the limit to the start of a character, so none is split: 61 C3 A9 cut to 2 bytes
// leaves just 61. The result points into `text` and must not outlive it.
std::string_view cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp;
    const std::size_t len = sequence_length(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp;
    const std::size_t len = sequence_length(text, i, cp);
    // Invalid bytes count as content, while empty text skips the loop and is blank.
    if (len == 0 || !is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace monitor::utf8
