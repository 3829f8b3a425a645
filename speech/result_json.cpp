/*
 * Builds compact JSON by joining fixed fragments with text that jsonString has quoted and escaped,
 * so callers pass plain text and only the millisecond numbers go in bare.
 */
#include "result_json.hpp"

#include <cstdio>

namespace speech {

std::string jsonString(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    // Where char is signed, the byte 0xC3 would be negative, count as below 0x20 and be escaped.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          // Bytes from 0x80 up pass unchanged, so the output is valid UTF-8 only if the input is.
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string resultObject(std::string_view value) { return "{\"value\":" + jsonString(value) + "}"; }

std::string partialLine(std::string_view text) { return "{\"type\":\"partial\",\"text\":" + jsonString(text) + "}\n"; }

std::string finalLine(std::string_view text, std::int64_t startMs, std::int64_t endMs) {
  return "{\"type\":\"final\",\"text\":" + jsonString(text) + ",\"startMs\":" + std::to_string(startMs) +
         ",\"endMs\":" + std::to_string(endMs) + "}\n";
}

std::string doneLine(std::string_view text) { return "{\"type\":\"done\",\"text\":" + jsonString(text) + "}\n"; }

}  // namespace speech
