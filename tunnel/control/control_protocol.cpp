#include "control_protocol.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tunnel {

namespace {

// Replaces each invalid UTF-8 sequence with U+FFFD, as the reader of
// standard input treats such bytes inside strings.
std::string validUtf8(std::string_view in) {
  if (std::all_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(in);
  }
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t k = 1;
    while (len != 0 && k < len && i + k < in.size()) {
      const unsigned char d = byte(i + k);
      if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
      ++k;
    }
    if (len != 0 && k == len) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += len == 0 ? 1 : k;
    }
  }
  return out;
}

// Key matching without regard to case, with the two non-ASCII letters that
// fold onto ASCII ones (KELVIN SIGN to k, LATIN SMALL LETTER LONG S to s).
std::string foldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == 0xE2 && i + 2 < key.size() && key[i + 1] == '\x84' && key[i + 2] == '\xAA') {
      out += 'k';
      i += 2;
    } else if (c == 0xC5 && i + 1 < key.size() && key[i + 1] == '\xBF') {
      out += 's';
      i += 1;
    } else {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  return out;
}

enum class Field { None, Cmd, Build, Machine, PeerAddr, PeerHostKey, Data, Cols, Rows };

Field fieldOf(std::string_view key) {
  const std::string folded = foldKey(key);
  if (folded == "cmd") return Field::Cmd;
  if (folded == "build") return Field::Build;
  if (folded == "machine") return Field::Machine;
  if (folded == "peeraddr") return Field::PeerAddr;
  if (folded == "peerhostkey") return Field::PeerHostKey;
  if (folded == "data") return Field::Data;
  if (folded == "cols") return Field::Cols;
  if (folded == "rows") return Field::Rows;
  return Field::None;
}

// A JSON reader for one command line, with the rules of Go's encoding/json
// decoding into the command record: keys match without regard to case (the
// last repeated one wins), unknown keys take any valid value and are
// skipped unread, null leaves a field as it is, a value of another type
// makes the line invalid, and within strings invalid UTF-8 and unpaired
// surrogate escapes read as U+FFFD. The text is valid UTF-8 when it gets
// here.
class CommandParser {
 public:
  explicit CommandParser(std::string_view text) : text_(text) {}

  bool parse(InCommand& command) {
    space();
    if (!literal("null") && !object(&command)) return false;  // null: an empty command
    space();
    return at_ == text_.size();
  }

 private:
  static constexpr int kMaxDepth = 10000;

  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool more() const { return at_ < text_.size(); }

  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Four hex digits at `at`, or nothing.
  std::optional<std::uint32_t> hex4(std::size_t at) const {
    if (at + 4 > text_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = text_[k];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  // The code point of a \u escape whose digits start at at_.
  std::optional<std::uint32_t> unicodeEscape() {
    auto cp = hex4(at_);
    if (!cp) return std::nullopt;
    at_ += 4;
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      // A high surrogate counts only with a low one right after it.
      const auto low = text_.substr(at_, 2) == "\\u" ? hex4(at_ + 2) : std::nullopt;
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return 0xFFFD;
      at_ += 6;
      return 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (*cp >= 0xDC00 && *cp <= 0xDFFF) return 0xFFFD;
    return cp;
  }

  // A string; its decoded text goes to `out` unless that is null.
  bool string(std::string* out) {
    if (peek() != '"') return false;
    ++at_;
    std::string text;
    for (;;) {
      if (!more()) return false;
      const char c = text_[at_++];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        text += c;
        continue;
      }
      if (!more()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"': case '\\': case '/': text += e; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
          const auto cp = unicodeEscape();
          if (!cp) return false;
          appendUtf8(text, *cp);
          break;
        }
        default: return false;
      }
    }
    if (out != nullptr) *out = std::move(text);
    return true;
  }

  // A number; its text in `raw`.
  bool number(std::string_view& raw) {
    const std::size_t start = at_;
    const auto digits = [&] {
      const std::size_t from = at_;
      while (more() && peek() >= '0' && peek() <= '9') ++at_;
      return at_ > from;
    };
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return false;
    }
    raw = text_.substr(start, at_ - start);
    return true;
  }

  // An integer field: a JSON integer within 64 bits, or null.
  bool integer(std::int64_t& out) {
    if (literal("null")) return true;
    std::string_view raw;
    if (!number(raw) || raw.find_first_of(".eE") != std::string_view::npos) return false;
    const bool negative = raw.front() == '-';
    std::uint64_t magnitude = 0;
    for (char c : raw.substr(negative ? 1 : 0)) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (magnitude > (UINT64_MAX - d) / 10) return false;
      magnitude = magnitude * 10 + d;
    }
    if (magnitude > (negative ? std::uint64_t{1} << 63 : std::uint64_t{INT64_MAX})) return false;
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  }

  // A text field: a string, or null.
  bool text(std::string& out) { return literal("null") || string(&out); }

  bool value() {
    switch (peek()) {
      case '"': return string(nullptr);
      case '{': return object(nullptr);
      case '[': return array();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        std::string_view raw;
        return number(raw);
      }
    }
  }

  bool array() {
    if (++depth_ > kMaxDepth) return false;
    ++at_;
    space();
    if (peek() != ']') {
      for (;;) {
        space();
        if (!value()) return false;
        space();
        if (peek() == ']') break;
        if (peek() != ',') return false;
        ++at_;
      }
    }
    ++at_;
    --depth_;
    return true;
  }

  // An object; the command's fields go to `command` unless that is null (a
  // nested object, only checked).
  bool object(InCommand* command) {
    if (peek() != '{' || ++depth_ > kMaxDepth) return false;
    ++at_;
    space();
    if (peek() != '}') {
      for (;;) {
        space();
        std::string key;
        if (!string(&key)) return false;
        space();
        if (peek() != ':') return false;
        ++at_;
        space();
        if (!member(command, key)) return false;
        space();
        if (peek() == '}') break;
        if (peek() != ',') return false;
        ++at_;
      }
    }
    ++at_;
    --depth_;
    return true;
  }

  bool member(InCommand* command, const std::string& key) {
    if (command == nullptr) return value();
    switch (fieldOf(key)) {
      case Field::None: return value();
      case Field::Cmd: return text(command->Cmd);
      case Field::Build: return text(command->Build);
      case Field::Machine: return text(command->Machine);
      case Field::PeerAddr: return text(command->PeerAddr);
      case Field::PeerHostKey: return text(command->PeerHostKey);
      case Field::Data: return text(command->Data);
      case Field::Cols: return integer(command->Cols);
      case Field::Rows: return integer(command->Rows);
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  int depth_ = 0;
};

// Bytes written as they are: everything but the quote, the backslash,
// control characters, <, >, & and the first byte of U+2028 and U+2029.
bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != 0xE2; }

void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (plain(c)) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c == 0xE2) {
      if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
        run = i + 1;
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  out.append(text.substr(run));
  out += '"';
}

}  // namespace

std::string encodeEvent(const OutEvent& event) {
  const std::string safe[] = {validUtf8(event.TailnetAddr), validUtf8(event.ListenAddr), validUtf8(event.SSHHostKey),
                              validUtf8(event.Build),       validUtf8(event.Machine),    validUtf8(event.Data),
                              validUtf8(event.Message)};
  static constexpr std::array<const char*, 7> kKeys = {"tailnetAddr", "listenAddr", "sshHostKey", "build",
                                                       "machine",     "data",       "message"};
  std::string out = "{\"event\":";
  appendString(out, validUtf8(event.Event));
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (safe[i].empty()) continue;
    out += ",\"";
    out += kKeys[i];
    out += "\":";
    appendString(out, safe[i]);
  }
  out += '}';
  return out;
}

std::optional<InCommand> decodeCommand(std::string_view line) {
  const std::string text = validUtf8(line);
  InCommand command;
  if (!CommandParser(text).parse(command)) return std::nullopt;
  return command;
}

}  // namespace tunnel
