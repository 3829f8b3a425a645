#include "transcript_text.hpp"

#include <vector>

#include "utf8_text.hpp"

namespace speech::whisper_backend {

namespace {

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

}  // namespace speech::whisper_backend
