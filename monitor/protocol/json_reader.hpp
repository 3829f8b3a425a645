#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace monitor::json {

// A parsed JSON value. Integers that fit 64 bits keep their sign class
// (UInt for 0 and above, Int for negatives); every other number is Float.
struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Value value;
};

// Nesting limit: opening the 128th nested array or object fails.
inline constexpr int kMaxDepth = 127;

// A strict RFC 8259 reader over one line. It is driven token by token so that
// the command decoder can act on an object's members as they are read.
// Every failure is recorded once (the first one wins) with its 1-based column;
// the methods then return false.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  // Parses any value at the current position into `out`.
  bool parse_value(Value& out);
  // Parses a string; the current byte must be the opening quote.
  bool parse_string(std::string& out);

  // Nesting bookkeeping for containers the caller walks itself.
  bool enter_container();
  void leave_container() { --depth_; }

  // Records `message` at the byte at the current position (or the end).
  bool fail_here(std::string_view message);
  // Records the EOF failure for the given context ("an object", "a list").
  bool fail_eof(std::string_view what);

  bool failed() const { return !error_.empty(); }
  // "<message> at line 1 column C"
  const std::string& error() const { return error_; }

 private:
  bool parse_number(Value& out);
  bool parse_literal(std::string_view word, Value& out, Value::Kind kind, bool flag);
  bool parse_array(Value& out);
  bool parse_object(Value& out);
  bool parse_hex4(std::uint32_t& out);
  bool fail_at(std::string_view message, std::size_t column);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

}  // namespace monitor::json
