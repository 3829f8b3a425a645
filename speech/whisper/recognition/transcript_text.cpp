#include "transcript_text.hpp"

#include <cctype>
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

std::string withoutLoops(std::string_view text) {
  // The words, each with where it ends in the text and its bare form.
  struct Word {
    std::size_t end;
    std::string bare;
  };
  std::vector<Word> words;
  for (std::size_t at = 0; at < text.size();) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at == text.size()) break;
    std::string bare;
    for (; at < text.size() && text[at] != ' '; ++at) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (c >= 0x80 || std::isalnum(c)) bare += static_cast<char>(std::tolower(c));
    }
    words.push_back({at, bare.empty() ? std::string(1, '.') : bare});
  }
  const auto same = [&](std::size_t a, std::size_t b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      if (words[a + k].bare != words[b + k].bare) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t n = 1; i + 2 * n <= words.size(); ++n) {
      const bool loop = n >= 2 ? same(i, i + n, n) : i + 3 <= words.size() && same(i, i + 1, 1) && same(i, i + 2, 1);
      if (loop) return std::string(text.substr(0, words[i + n - 1].end));
    }
  }
  return std::string(text);
}

}  // namespace speech::whisper_backend
