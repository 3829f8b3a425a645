/*
 * Cleans recognised text in two independent passes that share no state. One strips non-speech
 * markers and tidies white space, working byte by byte on text first made valid UTF-8. The other
 * splits text at spaces, compares the words in a reduced form to find where they start repeating,
 * and cuts the original text there, so the words kept retain their case and punctuation.
 */
#include "transcript_text.hpp"

#include <algorithm>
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
  // Length of the kept text when the outermost bracket opened; cutting back to it drops nested
  // markers too, so "a (b [c] d) e" ends as "a e".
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
      // Jumps to the closing star; a star without a partner is kept as text.
      i = text.find('*', i + 1);
    } else if (isMusicNote(text, i)) {
      // Each note is three bytes in UTF-8; the loop's own step skips the third.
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

std::string bareWord(std::string_view word) {
  std::string bare;
  for (char ch : word) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up belong to non-ASCII characters and count as part of the word.
    if (c >= 0x80 || std::isalnum(c)) bare += static_cast<char>(std::tolower(c));
  }
  return bare.empty() ? std::string(1, '.') : bare;
}

std::size_t wordsBeforeLoop(const std::vector<std::string>& bare) {
  const auto same = [&](std::size_t a, std::size_t b, std::size_t n) {
    return std::equal(bare.begin() + static_cast<std::ptrdiff_t>(a), bare.begin() + static_cast<std::ptrdiff_t>(a + n),
                      bare.begin() + static_cast<std::ptrdiff_t>(b));
  };
  for (std::size_t i = 0; i < bare.size(); ++i) {
    for (std::size_t n = 1; i + 2 * n <= bare.size(); ++n) {
      // A single word needs three in a row, since people do say "very very". For "so we go we go"
      // the match is at i = 1, n = 2, which keeps 3 words.
      const bool loop = n >= 2 ? same(i, i + n, n) : i + 3 <= bare.size() && same(i, i + 1, 1) && same(i, i + 2, 1);
      if (loop) return i + n;
    }
  }
  return bare.size();
}

std::string withoutLoops(std::string_view text) {
  std::vector<std::string> bare;
  std::vector<std::size_t> ends;  // where each word ends in the text
  for (std::size_t at = 0; at < text.size();) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at == text.size()) break;
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ') ++at;
    bare.push_back(bareWord(text.substr(start, at - start)));
    ends.push_back(at);
  }
  const std::size_t kept = wordsBeforeLoop(bare);
  // Everything after the first round of the loop goes, even different words later on. Text without
  // words takes the first branch, so the index is never below 0.
  return std::string(kept == bare.size() ? text : text.substr(0, ends[kept - 1]));
}

}  // namespace speech::whisper_backend
