/*
 * Turns strings and numbers into JSON text for an OutputWriter. Floats go through two steps:
 * shortest_decimal splits a value into sign, digits and power of ten, and the formatters then lay
 * these out positionally or with an exponent. No errors are returned here; a failed write stays in
 * the OutputWriter for the caller to pick up.
 */
#include "json_writer.hpp"

#include <charconv>
#include <cmath>

namespace monitor::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need an escape: the quote, the backslash and control characters.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

// Copies stretches of plain text in one append and breaks off only at a byte that needs an escape.
// `run` marks the start of the text not yet written, so the final append after the loop is what
// writes the tail.
void write_string(OutputWriter& out, std::string_view text) {
  out.put('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(std::string_view(escape, sizeof escape));
      }
    }
  }
  out.append(text.substr(run));
  out.put('"');
}

void write_u64(OutputWriter& out, std::uint64_t value) {
  // The longest value, UINT64_MAX, has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(std::string_view(buf, static_cast<std::size_t>(result.ptr - buf)));
}

void write_i64(OutputWriter& out, std::int64_t value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(std::string_view(buf, static_cast<std::size_t>(result.ptr - buf)));
}

namespace {

// A finite value as its shortest round-trip digits d1 d2 ... and the power of
// ten of d1.
struct Decimal {
  bool negative = false;
  // Significant digits without the point; 12.5 is stored as "125" with exponent 1.
  std::string digits;
  int exponent = 0;
};

// The value must be finite, since the parsing relies on an 'e' in the text. The type matters too:
// 0.1f as a float yields the single digit 1, but widened to double it would yield many more.
template <class Float>
Decimal shortest_decimal(Float value) {
  // to_chars in scientific form gives the shortest digits: "-d.ddde+XX".
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  Decimal d;
  if (sci.front() == '-') {
    d.negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  const std::string_view exp_text = sci.substr(e + 1);
  // The sign is skipped because from_chars does not accept a plus; a minus is applied afterwards.
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), d.exponent);
  if (exp_text.front() == '-') d.exponent = -d.exponent;
  return d;
}

// Positional notation; `.0` is added when there is no fractional digit.
void append_positional(std::string& out, const Decimal& d) {
  const int count = static_cast<int>(d.digits.size());
  // The cases, by example: "31" with exponent -5 gets four zeros and becomes 0.000031; "125" with
  // exponent 1 is split into 12.5; "1" with exponent 2 is padded to 100.0.
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (count > d.exponent + 1) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
  } else {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent + 1 - count), '0');
    out += ".0";
  }
}

}  // namespace

std::string format_f32(float value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Decimal d = shortest_decimal(value);
  std::string out = d.negative ? "-" : "";
  if (d.exponent >= -6 && d.exponent <= 12) {
    append_positional(out, d);
    return out;
  }
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  // The exponent is written without padding, so 1.5e-7 does not become 1.5e-07.
  out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
  return out;
}

// Takes finite values only, as there is no null form here. Very large or small values give long
// strings, because each power of ten is written out as a zero.
std::string format_f64_positional(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Decimal d = shortest_decimal(value);
  std::string out = d.negative ? "-" : "";
  append_positional(out, d);
  return out;
}

void write_f32(OutputWriter& out, float value) { out.append(format_f32(value)); }

}  // namespace monitor::json
