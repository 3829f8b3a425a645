/*
 * Converts between JSON lines and the InCommand and OutEvent records. For decoding, validUtf8
 * repairs the bytes, then the SAX parser of nlohmann::json drives CommandReader, whose callbacks
 * store values straight into the command and return false to stop the parse. Two pieces of state
 * steer it: the nesting depth and the field named by the latest top-level key. Encoding is written
 * by hand: encodeEvent repairs each text, fixes the key order and leaves the escaping to
 * appendString.
 */
#include "control_protocol.hpp"

#include <nlohmann/json.hpp>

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
    // Range allowed for the second byte, narrowed below for four lead bytes: E0 and F0 would
    // otherwise admit overlong forms, ED the surrogates, and F4 values above U+10FFFF.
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
    // Stops at the first byte that does not fit, with k counting the bytes that did.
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
      // Skips only the matched part, so a good byte after a broken sequence survives: E2 82 41
      // becomes one U+FFFD and then A.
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

// Compares folded text, so the names here must be in lower case.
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

// Walks the parse events in document order, so that repeated keys in any
// letter case resolve to the last one, as the reading rules require.
class CommandReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Filled while parsing runs, so it may be half set when the parse fails.
  InCommand command;

  bool null() override {
    if (depth_ == 0) return true;  // the literal null: an empty command
    // Both callbacks accept without writing, so a null keeps the earlier value of a known field.
    return value([](std::string*) { return true; }, [](std::int64_t*) { return true; });
  }
  bool boolean(bool) override { return scalarOfWrongType(); }
  // The parser sends numbers with a minus sign here and those without one to number_unsigned, so
  // no range check is needed.
  bool number_integer(number_integer_t v) override {
    return value([](std::string*) { return false; }, [&](std::int64_t* out) { return *out = v, true; });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value([](std::string*) { return false; }, [&](std::int64_t* out) {
      // 9223372036854775808 would not fit the signed field, so it is refused.
      if (v > static_cast<number_unsigned_t>(INT64_MAX)) return false;
      *out = static_cast<std::int64_t>(v);
      return true;
    });
  }
  // Integers too large for 64 bits also arrive here as floats, and so are refused for a known
  // field but accepted under an unknown key.
  bool number_float(number_float_t, const string_t&) override { return scalarOfWrongType(); }
  bool string(string_t& v) override {
    return value([&](std::string* out) { return *out = v, true; }, [](std::int64_t*) { return false; });
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    // Deeper keys do not count: in {"x":{"cmd":"a"}} the inner cmd leaves field_ at None.
    if (depth_ == 1) field_ = fieldOf(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The top level must be an object; a container inside a known field is a
  // type error; anything inside an unknown key is skipped.
  bool open(bool isObject) {
    if (depth_ == 0 && !isObject) return false;
    if (depth_ == 1 && field_ != Field::None) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // Accepts the scalar only where its value is ignored: inside a nested container or under an
  // unknown top-level key.
  bool scalarOfWrongType() { return depth_ > 1 || (depth_ == 1 && field_ == Field::None); }

  template <class Text, class Number>
  bool value(Text text, Number number) {
    // The order of checks matters: field_ describes depth 1 only, so the other depths are settled
    // before the switch. The caller's two callbacks decide whether its kind of value suits a text
    // or a number field.
    if (depth_ == 0) return false;  // a scalar at the top level
    if (depth_ > 1) return true;
    switch (field_) {
      case Field::None: return true;
      case Field::Cmd: return text(&command.Cmd);
      case Field::Build: return text(&command.Build);
      case Field::Machine: return text(&command.Machine);
      case Field::PeerAddr: return text(&command.PeerAddr);
      case Field::PeerHostKey: return text(&command.PeerHostKey);
      case Field::Data: return text(&command.Data);
      case Field::Cols: return number(&command.Cols);
      case Field::Rows: return number(&command.Rows);
    }
    return false;
  }

  int depth_ = 0;
  Field field_ = Field::None;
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
        // Any other character starting with E2 is kept: this byte goes out now, and the rest
        // follow as plain bytes.
        out += static_cast<char>(c);
      }
      continue;
    }
    // What is left is below 0x80, so two hex digits after the zeros are enough.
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
  // Paired with safe by index, so both lists must keep the same order and length.
  static constexpr std::array<const char*, 7> kKeys = {"tailnetAddr", "listenAddr", "sshHostKey", "build",
                                                       "machine",     "data",       "message"};
  std::string out = "{\"event\":";
  // Written even when empty, unlike the fields in the loop.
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
  CommandReader reader;
  // Repair comes before parsing because the parser rejects invalid UTF-8 inside strings.
  const std::string text = validUtf8(line);
  // Strict mode also refuses anything but white space after the value.
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true)) {
    return std::nullopt;
  }
  return reader.command;
}

}  // namespace tunnel
