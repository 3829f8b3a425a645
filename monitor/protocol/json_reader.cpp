/*
 * Parses JSON text by recursive descent, one byte position moving forward through a single line.
 * parse_value picks a parser from the first byte, and the array and object parsers call back into
 * it for their contents. The parsers share the position, the nesting depth and the first error,
 * and each returns false as soon as something fails, so a false result travels straight up to the
 * caller. After a failure the position and the partly filled output are not restored, which makes
 * a Reader good for one pass.
 */
#include "json_reader.hpp"

#include <cmath>
#include <cstdlib>

namespace monitor::json {

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Encodes one code point in one to four bytes, with six bits in each continuation byte. For
// example 0x20AC takes the three-byte branch and gives E2 82 AC. Surrogates are not checked here;
// parse_string rejects or combines them before it calls.
void append_utf8(std::string& out, std::uint32_t cp) {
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

}  // namespace

void Reader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

// A non-empty error_ also serves as the failed flag, so later calls leave the first message and
// column alone. The constant false lets callers report and leave in one return statement.
bool Reader::fail_at(std::string_view message, std::size_t column) {
  if (error_.empty()) {
    error_.assign(message);
    error_ += " at line 1 column ";
    error_ += std::to_string(column);
  }
  return false;
}

bool Reader::fail_here(std::string_view message) {
  // The column of the byte at the current position, or the line's length
  // when the fault is found at its end.
  return fail_at(message, pos_ < text_.size() ? pos_ + 1 : text_.size());
}

bool Reader::fail_eof(std::string_view what) {
  std::string message = "EOF while parsing ";
  message += what;
  // The column is the full length of the text, which is the 1-based column of its last byte.
  return fail_at(message, text_.size());
}

// Called before the bracket is consumed, so the error column points at the bracket that went too
// deep. The test comes before the increment: at depth 126 a container still opens, at 127 it is
// refused. Each successful call needs one leave_container() once the container is closed.
bool Reader::enter_container() {
  if (depth_ >= kMaxDepth) return fail_here("recursion limit exceeded");
  ++depth_;
  return true;
}

// Expects whitespace to be skipped already, and stops right after the value without looking at
// what follows. `out` should be a fresh Value, because arrays and objects append to its vectors
// and only the fields of the parsed kind are set.
bool Reader::parse_value(Value& out) {
  if (at_end()) return fail_eof("a value");
  switch (peek()) {
    case '{': return parse_object(out);
    case '[': return parse_array(out);
    case '"':
      out.kind = Value::Kind::String;
      return parse_string(out.text);
    case 't': return parse_literal("true", out, Value::Kind::Bool, true);
    case 'f': return parse_literal("false", out, Value::Kind::Bool, false);
    case 'n': return parse_literal("null", out, Value::Kind::Null, false);
    default:
      if (peek() == '-' || is_digit(peek())) return parse_number(out);
      return fail_here("expected value");
  }
}

bool Reader::parse_literal(std::string_view word, Value& out, Value::Kind kind, bool flag) {
  // Going byte by byte separates a cut-off word from a wrong one: "tru" ends in the EOF message,
  // while "trux" reports the column of the x.
  for (char expected : word) {
    if (at_end()) return fail_eof("a value");
    if (peek() != expected) return fail_here("expected ident");
    advance();
  }
  out.kind = kind;
  out.boolean = flag;
  return true;
}

// Checks the grammar by hand while it adds up the integer part, then picks the narrowest kind that
// holds the value. Only fractions, exponents, -0 and integers beyond 64 bits go on to strtod.
bool Reader::parse_number(Value& out) {
  const std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    advance();
  }
  if (at_end() || !is_digit(peek())) return fail_here("invalid number");

  // Integer part, accumulated while it still fits 64 bits.
  bool fits = true;
  std::uint64_t magnitude = 0;
  if (peek() == '0') {
    advance();
    // A leading zero must stand alone, so 01 is refused while 0 and 0.5 pass.
    if (!at_end() && is_digit(peek())) return fail_here("invalid number");
  } else {
    while (!at_end() && is_digit(peek())) {
      const std::uint64_t digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests for overflow before multiplying. With 1844674407370955161 so far, a next digit 5
      // still fits and gives UINT64_MAX, while a 6 does not. Once `fits` is false the magnitude is
      // left alone, but the digits are still consumed.
      if (magnitude > (UINT64_MAX - digit) / 10) fits = false;
      if (fits) magnitude = magnitude * 10 + digit;
      advance();
    }
  }

  bool is_float = false;
  if (!at_end() && peek() == '.') {
    is_float = true;
    advance();
    if (at_end() || !is_digit(peek())) return fail_here("invalid number");
    while (!at_end() && is_digit(peek())) advance();
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    advance();
    if (!at_end() && (peek() == '+' || peek() == '-')) advance();
    if (at_end() || !is_digit(peek())) return fail_here("invalid number");
    while (!at_end() && is_digit(peek())) advance();
  }

  if (!is_float && fits) {
    if (!negative) {
      out.kind = Value::Kind::UInt;
      out.uint = magnitude;
      return true;
    }
    // -0 is a float; other negatives are integers down to INT64_MIN.
    if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out.kind = Value::Kind::Int;
      // The subtraction is done unsigned, where wrapping is defined: 5 becomes 2^64 - 5, which
      // converts to -5. It also covers a magnitude of 2^63, whose positive value has no int64_t
      // form.
      out.sint = static_cast<std::int64_t>(0 - magnitude);
      return true;
    }
  }

  // strtod needs a terminating null, which a view into the line does not provide.
  const std::string literal(text_.substr(start, pos_ - start));
  const double value = std::strtod(literal.c_str(), nullptr);
  // Overflow such as 1e999 comes back as infinity and is refused; a value too small for a double
  // is accepted as whatever strtod returns. pos_ is already past the number, so as a 1-based
  // column it names the last digit.
  if (std::isinf(value)) return fail_at("number out of range", pos_);
  out.kind = Value::Kind::Float;
  out.real = value;
  return true;
}

// Reads exactly four digits of either case, most significant first: 00e9 gives 14 * 16 + 9 = 233.
bool Reader::parse_hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail_eof("a string");
    const char c = peek();
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return fail_here("invalid escape");
    }
    out = out * 16 + digit;
    advance();
  }
  return true;
}

bool Reader::parse_string(std::string& out) {
  advance();  // opening quote
  out.clear();
  for (;;) {
    // Copy the run of plain bytes in one go.
    std::size_t run = pos_;
    while (run < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[run]);
      // The unsigned byte matters here: as a signed char, any UTF-8 byte from 0x80 up would be
      // negative and be taken for a control character.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (at_end()) return fail_eof("a string");

    const char c = peek();
    if (c == '"') {
      advance();
      return true;
    }
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    advance();
    if (at_end()) return fail_eof("a string");
    const char escape = peek();
    // The escape letter is consumed before it is judged, so pos_ used as a column below points at
    // that letter.
    advance();
    switch (escape) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t unit;
        if (!parse_hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (at_end()) return fail_eof("a string");
          if (peek() != '\\') return fail_here("unexpected end of hex escape");
          advance();
          if (at_end()) return fail_eof("a string");
          if (peek() != 'u') return fail_here("unexpected end of hex escape");
          advance();
          std::uint32_t low;
          if (!parse_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_);
          // Each half supplies ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        break;
      }
      default:
        return fail_at("invalid escape", pos_);
    }
  }
}

bool Reader::parse_array(Value& out) {
  if (!enter_container()) return false;
  advance();  // '['
  out.kind = Value::Kind::Array;
  skip_whitespace();
  if (!at_end() && peek() == ']') {
    advance();
    leave_container();
    return true;
  }
  if (at_end()) return fail_eof("a list");
  for (;;) {
    // The element is created in place and filled through a reference, which stays good because
    // this vector does not grow until the next round.
    out.items.emplace_back();
    if (!parse_value(out.items.back())) return false;
    skip_whitespace();
    if (at_end()) return fail_eof("a list");
    if (peek() == ']') {
      advance();
      leave_container();
      return true;
    }
    if (peek() != ',') return fail_here("expected `,` or `]`");
    advance();
    skip_whitespace();
    // Caught here so that [1,] is reported as a trailing comma and not as a missing value. If the
    // text ends after the comma, parse_value reports that in the next round.
    if (!at_end() && peek() == ']') return fail_here("trailing comma");
  }
}

bool Reader::parse_object(Value& out) {
  if (!enter_container()) return false;
  advance();  // '{'
  out.kind = Value::Kind::Object;
  skip_whitespace();
  if (!at_end() && peek() == '}') {
    advance();
    leave_container();
    return true;
  }
  if (at_end()) return fail_eof("an object");
  for (;;) {
    // After a comma the end of the line is where a value (the key) is due.
    if (at_end()) return fail_eof("a value");
    if (peek() != '"') return fail_here("key must be a string");
    // Members are kept in reading order and keys are not compared, so a repeated key yields a
    // second member.
    out.members.emplace_back();
    auto& member = out.members.back();
    if (!parse_string(member.key)) return false;
    skip_whitespace();
    if (at_end()) return fail_eof("an object");
    if (peek() != ':') return fail_here("expected `:`");
    advance();
    skip_whitespace();
    if (!parse_value(member.value)) return false;
    skip_whitespace();
    if (at_end()) return fail_eof("an object");
    if (peek() == '}') {
      advance();
      leave_container();
      return true;
    }
    if (peek() != ',') return fail_here("expected `,` or `}`");
    advance();
    skip_whitespace();
    if (!at_end() && peek() == '}') return fail_here("trailing comma");
  }
}

}  // namespace monitor::json
