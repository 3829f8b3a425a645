#include "transcript_text.hpp"

#include <vector>

namespace speech::linux_backend {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Lossy UTF-8: each invalid sequence becomes U+FFFD.
std::string validUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = length != 0 && i + length <= in.size();
    std::uint32_t cp = length == 1 ? c : length == 2 ? (c & 0x1Fu) : length == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    if (ok && ((length == 2 && cp < 0x80) || (length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(in.substr(i, length));
    i += length;
  }
  return out;
}

bool isMusicNote(std::string_view text, std::size_t at) {
  for (std::string_view note : {"\u2669", "\u266A", "\u266B", "\u266C"}) {
    if (text.substr(at, note.size()) == note) return true;
  }
  return false;
}

}  // namespace

std::string spokenText(std::string_view segment) {
  const std::string text = validUtf8(segment);
  std::string kept;
  // Open brackets of markers in the text so far; a span closes with the
  // bracket that matches the innermost one.
  std::vector<char> open;
  std::size_t markerStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char closing = c == '[' ? ']' : c == '(' ? ')' : 0;
    if (closing != 0) {
      if (open.empty()) markerStart = kept.size();
      open.push_back(closing);
      kept += c;
    } else if (!open.empty() && c == open.back()) {
      open.pop_back();
      if (open.empty()) kept.resize(markerStart);
      else kept += c;
    } else if (open.empty() && c == '*' && text.find('*', i + 1) != std::string::npos) {
      i = text.find('*', i + 1);
    } else if (isMusicNote(text, i)) {
      i += 2;
    } else {
      kept += c;
    }
  }
  // An unclosed bracket is not a marker: keep what followed it.

  std::string out;
  for (char c : kept) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!space) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace speech::linux_backend
