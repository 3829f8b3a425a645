/*
 * Wraps one text in a single-member JSON object, walking it byte by byte and escaping only what a
 * JSON string may not hold raw.
 */
#include "result_json.hpp"

#include <cstdio>

namespace speech {

std::string resultObject(std::string_view value) {
  std::string out = "{\"value\":\"";
  for (char ch : value) {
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
          // Bytes from 0x80 up pass through, so the output is valid UTF-8 only when the input is.
          out += ch;
        }
    }
  }
  out += "\"}";
  return out;
}

}  // namespace speech
