// Decoding of one command line: a strict JSON reader plus the field rules of
// each command kind. Failures found while reading the text or the tag carry
// the column; failures of the fields do not.
#include <array>
#include <cstdio>
#include <optional>

#include "command.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"

namespace monitor {

namespace {

using json::Value;

// Says which Command field a value goes to, apart from the key it has in the text:
// `externalProcesses` and `processes` share one id.
enum class FieldId : std::uint8_t {
  Version,
  RootPid,
  SampleIntervalMs,
  ExternalProcesses,
  Enabled,
  RequestId,
  Identities,
  WindowMs,
};

// One field of a command kind. An optional field that is absent leaves the default in Command.
struct FieldSpec {
  std::string_view key;
  FieldId id;
  bool required;
};

// The tag is matched against the input; the name appears only in the length message of the array
// form. Slots of `fields` from field_count on are empty fillers, and loops must stop before them,
// or a member with an empty key would match one.
struct KindSpec {
  std::string_view tag;
  std::string_view name;
  std::array<FieldSpec, 4> fields;
  std::size_t field_count;
};

constexpr FieldSpec kVersion{"version", FieldId::Version, true};
constexpr FieldSpec kRequestId{"requestId", FieldId::RequestId, true};

// The index of an entry is cast to CommandKind, so the entries must stand in the order of that
// enum. The order of the fields is the order of the elements in the array form, and also the order
// in which missing fields are reported.
constexpr std::array<KindSpec, 9> kKinds{{
    {"configure", "Configure",
     {{kVersion, {"rootPid", FieldId::RootPid, true}, {"sampleIntervalMs", FieldId::SampleIntervalMs, true},
       {"externalProcesses", FieldId::ExternalProcesses, false}}},
     4},
    {"setExternalProcesses", "SetExternalProcesses", {{kVersion, {"processes", FieldId::ExternalProcesses, true}}}, 2},
    {"setSampleInterval", "SetSampleInterval", {{kVersion, {"sampleIntervalMs", FieldId::SampleIntervalMs, true}}}, 2},
    {"setStreaming", "SetStreaming", {{kVersion, {"enabled", FieldId::Enabled, true}}}, 2},
    {"sampleNow", "SampleNow", {{kVersion, kRequestId}}, 2},
    {"processTable", "ProcessTable", {{{"identities", FieldId::Identities, false}, kVersion, kRequestId}}, 3},
    {"readHistory", "ReadHistory", {{kVersion, kRequestId, {"windowMs", FieldId::WindowMs, true}}}, 3},
    {"memoryPressure", "MemoryPressure", {{kVersion, kRequestId}}, 2},
    {"shutdown", "Shutdown", {{kVersion}}, 1},
}};

// Message text kept apart from kKinds; a kind added there must be added here by hand.
constexpr std::string_view kVariantList =
    "`configure`, `setExternalProcesses`, `setSampleInterval`, `setStreaming`, `sampleNow`, "
    "`processTable`, `readHistory`, `memoryPressure`, `shutdown`";

// Quotes the text and escapes quotes, backslashes and control characters, so that a message stays
// on one line whatever was received.
void append_escaped_debug(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // Compared as unsigned, since with a signed char the bytes of a multi-byte UTF-8 character
    // would be negative and pass for control characters.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The description of a received value in "invalid type" messages.
std::string describe(const Value& v) {
  std::string out;
  switch (v.kind) {
    case Value::Kind::Null: return "unit value";
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::UInt: return "integer `" + std::to_string(v.uint) + "`";
    case Value::Kind::Int: return "integer `" + std::to_string(v.sint) + "`";
    case Value::Kind::Float:
      return "floating point `" + json::format_f64_positional(v.real) + "`";
    case Value::Kind::String:
      out = "string ";
      append_escaped_debug(out, v.text);
      return out;
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return out;
}

std::string invalid_type(const Value& v, std::string_view expected) {
  std::string out = "invalid type: " + describe(v) + ", expected ";
  out += expected;
  return out;
}

// Negative integers arrive as their own kind and are reported as a wrong value, not a wrong type,
// since an integer was expected.
std::string invalid_negative(const Value& v, std::string_view expected) {
  std::string out = "invalid value: integer `" + std::to_string(v.sint) + "`, expected ";
  out += expected;
  return out;
}

std::string quoted_field(std::string_view prefix, std::string_view key) {
  std::string out(prefix);
  out += " `";
  out += key;
  out += '`';
  return out;
}

// Conversions; each returns the failure text, or nothing on success.
using Failure = std::optional<std::string>;

// Only an unsigned integer is taken; a float is refused even when it is whole, as 3.0 is. On
// failure `out` keeps its value.
Failure to_u64(const Value& v, std::uint64_t& out) {
  if (v.kind == Value::Kind::UInt) {
    out = v.uint;
    return std::nullopt;
  }
  if (v.kind == Value::Kind::Int) return invalid_negative(v, "u64");
  return invalid_type(v, "u64");
}

Failure to_u32(const Value& v, std::uint32_t& out) {
  if (v.kind == Value::Kind::UInt) {
    // Checked before the cast, which would otherwise wrap: 4294967296 would become 0.
    if (v.uint > UINT32_MAX) return "invalid value: integer `" + std::to_string(v.uint) + "`, expected u32";
    out = static_cast<std::uint32_t>(v.uint);
    return std::nullopt;
  }
  if (v.kind == Value::Kind::Int) return invalid_negative(v, "u32");
  return invalid_type(v, "u32");
}

Failure to_bool(const Value& v, bool& out) {
  if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean");
  out = v.boolean;
  return std::nullopt;
}

// Moves the text out of the value, which is why the values are passed down as non-const from the
// field functions.
Failure to_string(Value& v, std::string& out) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "a string");
  out = std::move(v.text);
  return std::nullopt;
}

// Null means no start time and is accepted here, unlike in the other conversions.
Failure to_start_time(const Value& v, std::optional<std::uint64_t>& out) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  std::uint64_t value = 0;
  if (auto failure = to_u64(v, value)) return failure;
  out = value;
  return std::nullopt;
}

// Takes an object with `pid` and optional `startTimeMs`, or the array [pid] or [pid, startTimeMs].
Failure to_external_process(const Value& v, ExternalProcess& out) {
  if (v.kind == Value::Kind::Array) {
    if (v.items.empty()) return "invalid length 0, expected struct ExternalProcess with 2 elements";
    if (auto failure = to_u32(v.items[0], out.pid)) return failure;
    if (v.items.size() > 1) {
      if (auto failure = to_start_time(v.items[1], out.startTimeMs)) return failure;
    }
    // Checked after the first two elements are converted, so ["x",2,3] fails for its pid and
    // [1,2,3] for its length.
    if (v.items.size() > 2) {
      return "invalid length " + std::to_string(v.items.size()) + ", expected 2 elements in sequence";
    }
    return std::nullopt;
  }
  if (v.kind != Value::Kind::Object) return invalid_type(v, "struct ExternalProcess");
  bool seen_pid = false;
  bool seen_start = false;
  // Keys may come in either order and unknown ones are passed over. A repeated key fails before
  // its second value is looked at.
  for (const auto& [key, value] : v.members) {
    if (key == "pid") {
      if (seen_pid) return "duplicate field `pid`";
      seen_pid = true;
      if (auto failure = to_u32(value, out.pid)) return failure;
    } else if (key == "startTimeMs") {
      if (seen_start) return "duplicate field `startTimeMs`";
      seen_start = true;
      if (auto failure = to_start_time(value, out.startTimeMs)) return failure;
    }
  }
  if (!seen_pid) return "missing field `pid`";
  return std::nullopt;
}

// Stops at the first bad item. Items converted before it stay in `out`, which does no harm because
// run() then drops the whole command. Repeated pids are kept.
Failure to_external_list(const Value& v, std::vector<ExternalProcess>& out) {
  if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    // A fresh entry each time, so an item without a start time does not inherit the one before.
    ExternalProcess process;
    if (auto failure = to_external_process(item, process)) return failure;
    out.push_back(process);
  }
  return std::nullopt;
}

Failure assign(Command& command, FieldId id, Value& v) {
  switch (id) {
    case FieldId::Version: return to_u32(v, command.version);
    case FieldId::RootPid: return to_u32(v, command.rootPid);
    case FieldId::SampleIntervalMs: return to_u64(v, command.sampleIntervalMs);
    case FieldId::ExternalProcesses: return to_external_list(v, command.externalProcesses);
    case FieldId::Enabled: return to_bool(v, command.enabled);
    case FieldId::RequestId: return to_string(v, command.requestId);
    case FieldId::Identities: return to_bool(v, command.identities);
    case FieldId::WindowMs: return to_u64(v, command.windowMs);
  }
  return std::nullopt;
}

// Fills the command from the object form. Members are taken in the order of the line, so the first
// bad one gives the message; missing fields are looked for only after all of them converted.
Failure fields_from_members(const KindSpec& kind, std::vector<json::Member>& members,
                            Command& command) {
  std::array<bool, 4> seen{};
  for (auto& [key, value] : members) {
    // A key that matches no field of this kind falls through the loop and is ignored, whatever its
    // value and however often it appears.
    for (std::size_t i = 0; i < kind.field_count; ++i) {
      if (kind.fields[i].key != key) continue;
      if (seen[i]) return quoted_field("duplicate field", key);
      seen[i] = true;
      if (auto failure = assign(command, kind.fields[i].id, value)) return failure;
      break;
    }
  }
  for (std::size_t i = 0; i < kind.field_count; ++i) {
    if (!seen[i] && kind.fields[i].required) return quoted_field("missing field", kind.fields[i].key);
  }
  return std::nullopt;
}

std::string element_count(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element" : " elements");
}

// Fills the command from the array form, where the position alone decides the field. The tag is
// not among the elements, so the lengths in the messages do not count it.
Failure fields_from_elements(const KindSpec& kind, std::vector<Value>& elements, Command& command) {
  for (std::size_t i = 0; i < kind.field_count; ++i) {
    if (i < elements.size()) {
      if (auto failure = assign(command, kind.fields[i].id, elements[i])) return failure;
    } else if (kind.fields[i].required) {
      // Reports the position of the first required field that is absent. For ["processTable"] the
      // optional field at 0 is passed over and the length given is 1, although no element was
      // there.
      std::string out = "invalid length " + std::to_string(i) + ", expected struct variant Command::";
      out += kind.name;
      out += " with " + element_count(kind.field_count);
      return out;
    }
  }
  // Surplus elements are reported only once the expected ones have converted.
  if (elements.size() > kind.field_count) {
    return "invalid length " + std::to_string(elements.size()) + ", expected " + element_count(kind.field_count) +
           " in sequence";
  }
  return std::nullopt;
}

// Decodes a single line and is then spent, since members_ and elements_ are never cleared. The
// values are collected first and converted afterwards, because in the object form the tag may
// stand last and the kind decides what each value must be.
class Decoder {
 public:
  explicit Decoder(std::string_view line) : reader_(line) {}

  DecodeResult run() {
    // A syntax error anywhere in the command is reported ahead of any field error, because no
    // field is converted until the text has been read to its closing bracket.
    if (!read_top_level()) return DecodeError{reader_.error()};

    Command command;
    command.kind = static_cast<CommandKind>(kind_index_);
    const KindSpec& kind = kKinds[kind_index_];
    const Failure fields_failure = array_form_ ? fields_from_elements(kind, elements_, command)
                                 : fields_from_members(kind, members_, command);
    if (fields_failure) return DecodeError{*fields_failure};

    // Text after the command is looked at last, so `{"type":"shutdown"} x` reports the missing
    // version and not the trailing x.
    reader_.skip_whitespace();
    if (!reader_.at_end()) {
      reader_.fail_here("trailing characters");
      return DecodeError{reader_.error()};
    }
    return command;
  }

 private:
  bool read_top_level() {
    reader_.skip_whitespace();
    if (reader_.at_end()) return reader_.fail_eof("a value");
    if (reader_.peek() == '{') return read_object();
    if (reader_.peek() == '[') return read_array();
    // The scalar is read in full so that the message can describe it; if it is malformed, its own
    // syntax error is reported instead.
    Value value;
    if (!reader_.parse_value(value)) return false;
    return reader_.fail_here(invalid_type(value, "internally tagged enum Command"));
  }

  // Reads the tag value at the current position into kind_index_.
  bool read_tag() {
    if (reader_.at_end()) return reader_.fail_eof("a value");
    const char c = reader_.peek();
    // Refused at the opening bracket without reading the contents, so the column is that of the
    // bracket.
    if (c == '[' || c == '{') {
      return reader_.fail_here(c == '[' ? "invalid type: sequence, expected variant identifier"
                                        : "invalid type: map, expected variant identifier");
    }
    if (c != '"') {
      Value value;
      if (!reader_.parse_value(value)) return false;
      return reader_.fail_here(invalid_type(value, "variant identifier"));
    }
    std::string tag;
    if (!reader_.parse_string(tag)) return false;
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      // The match is exact: `Shutdown` and ` shutdown` are both unknown variants.
      if (kKinds[i].tag == tag) {
        kind_index_ = i;
        return true;
      }
    }
    std::string message = "unknown variant `" + tag + "`, expected one of ";
    message += kVariantList;
    return reader_.fail_here(message);
  }

  // Reads the object form up to its closing brace. The tag goes to kind_index_ and the other
  // members to members_, unexamined.
  bool read_object() {
    // The command's own bracket takes one nesting level from the reader; leave_container() gives
    // it back on the way out.
    if (!reader_.enter_container()) return false;
    reader_.advance();
    bool have_tag = false;
    reader_.skip_whitespace();
    if (reader_.at_end()) return reader_.fail_eof("an object");
    if (reader_.peek() == '}') return reader_.fail_here("missing field `type`");
    for (;;) {
      // Reached at the end of the input after a comma, where the message names a value and not an
      // object.
      if (reader_.at_end()) return reader_.fail_eof("a value");
      if (reader_.peek() != '"') return reader_.fail_here("key must be a string");
      std::string key;
      if (!reader_.parse_string(key)) return false;
      const bool is_tag = key == "type";
      // Found right after the key, before the colon and the second tag are read.
      if (is_tag && have_tag) return reader_.fail_here("duplicate field `type`");
      reader_.skip_whitespace();
      if (reader_.at_end()) return reader_.fail_eof("an object");
      if (reader_.peek() != ':') return reader_.fail_here("expected `:`");
      reader_.advance();
      reader_.skip_whitespace();
      if (is_tag) {
        if (!read_tag()) return false;
        have_tag = true;
      } else {
        // Stored even if the key is unknown, since the kind may not have been read yet. The value
        // is parsed in place, which saves moving a large list.
        members_.push_back({std::move(key), Value{}});
        if (!reader_.parse_value(members_.back().value)) return false;
      }
      reader_.skip_whitespace();
      if (reader_.at_end()) return reader_.fail_eof("an object");
      if (reader_.peek() == '}') {
        // Only the closing brace settles that the tag is absent, so the column points there.
        if (!have_tag) return reader_.fail_here("missing field `type`");
        reader_.advance();
        reader_.leave_container();
        return true;
      }
      if (reader_.peek() != ',') return reader_.fail_here("expected `,` or `}`");
      reader_.advance();
      reader_.skip_whitespace();
      // At the end of the input this check steps aside and the top of the loop reports it.
      if (!reader_.at_end() && reader_.peek() == '}') return reader_.fail_here("trailing comma");
    }
  }

  // Reads the array form: the tag must come first, then the field values go to elements_ in order.
  bool read_array() {
    if (!reader_.enter_container()) return false;
    reader_.advance();
    array_form_ = true;
    reader_.skip_whitespace();
    if (reader_.at_end()) return reader_.fail_eof("a list");
    if (reader_.peek() == ']') return reader_.fail_here("missing field `type`");
    if (!read_tag()) return false;
    for (;;) {
      reader_.skip_whitespace();
      if (reader_.at_end()) return reader_.fail_eof("a list");
      if (reader_.peek() == ']') {
        reader_.advance();
        reader_.leave_container();
        return true;
      }
      if (reader_.peek() != ',') return reader_.fail_here("expected `,` or `]`");
      reader_.advance();
      reader_.skip_whitespace();
      if (!reader_.at_end() && reader_.peek() == ']') return reader_.fail_here("trailing comma");
      elements_.emplace_back();
      if (!reader_.parse_value(elements_.back())) return false;
    }
  }

  json::Reader reader_;
  // Index into kKinds, meaningful only once read_top_level() has returned true; until then it is
  // 0, which is also a valid kind.
  std::size_t kind_index_ = 0;
  bool array_form_ = false;
  // Filled by the object form only, in the order of the line; the tag is left out.
  std::vector<json::Member> members_;
  // Filled by the array form only, with what follows the tag.
  std::vector<Value> elements_;
};

}  // namespace

// A new Decoder for each line, so that nothing of one command carries over to the next.
DecodeResult decode_command(std::string_view line) { return Decoder(line).run(); }

}  // namespace monitor
