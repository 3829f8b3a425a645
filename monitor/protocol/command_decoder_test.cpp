/*
 * Feeds single lines to decode_command and compares the whole Command or the exact error text.
 * Accepted lines go through decoded() and are compared with a Command started by make(), so a
 * field that was set by mistake shows up as well. Refused lines go through error_of(), mostly from
 * the tables that expect_errors() walks. The error tests also fix which of two faults is reported:
 * syntax comes before fields, and fields come before anything that follows the command.
 */
#include <gtest/gtest.h>

#include <string>

#include "command.hpp"

namespace monitor {
namespace {

// Gives a marker instead of a description when the line decodes, so that a line accepted by
// mistake fails the comparison and shows why.
std::string error_of(std::string_view line) {
  auto result = decode_command(line);
  if (auto* error = std::get_if<DecodeError>(&result)) return error->description;
  return "<decoded>";
}

// A refused line is recorded as a failure with its description, and a default Command is returned
// so that the test can go on.
Command decoded(std::string_view line) {
  auto result = decode_command(line);
  if (auto* error = std::get_if<DecodeError>(&result)) {
    ADD_FAILURE() << line << " -> " << error->description;
    return {};
  }
  return std::get<Command>(result);
}

// Leaves the other fields at their defaults, which is what decoding must leave in fields that a
// line does not give.
Command make(CommandKind kind, std::uint32_t version) {
  Command c;
  c.kind = kind;
  c.version = version;
  return c;
}

// Written out again here and not shared with the decoder, so a change to the list of kinds or its
// order is noticed.
const std::string kVariants =
    "expected one of `configure`, `setExternalProcesses`, `setSampleInterval`, `setStreaming`, "
    "`sampleNow`, `processTable`, `readHistory`, `memoryPressure`, `shutdown`";

TEST(DecodeCommand, ObjectFormOfEveryKind) {
  Command configure = make(CommandKind::Configure, 3);
  configure.rootPid = 77;
  configure.sampleIntervalMs = 1000;
  // The five entries cover a null start time next to an unknown member, an absent start time, the
  // two-element array, the one-element array, and an object with its keys reversed.
  configure.externalProcesses = {{5, std::nullopt}, {6, std::nullopt}, {7, 1000}, {8, std::nullopt}, {9, 42}};
  EXPECT_EQ(decoded(R"({"type":"configure","version":3,"rootPid":77,"sampleIntervalMs":1000,)"
                    R"("externalProcesses":[{"pid":5,"startTimeMs":null,"x":[1]},{"pid":6},[7,1000],[8],)"
                    R"({"startTimeMs":42,"pid":9}]})"),
            configure);

  // The tag comes last and the optional list is absent, so the fields have to be held until the
  // kind is known. The interval of 0 is accepted at this level.
  Command without_list = make(CommandKind::Configure, 3);
  without_list.rootPid = 1;
  EXPECT_EQ(decoded(R"({"version":3,"rootPid":1,"sampleIntervalMs":0,"type":"configure"})"), without_list);

  Command set_external = make(CommandKind::SetExternalProcesses, 3);
  // The largest values that fit the two fields, 32 and 64 bits wide.
  set_external.externalProcesses = {{4294967295u, 18446744073709551615ull}};
  EXPECT_EQ(decoded(R"({"type":"setExternalProcesses","version":3,)"
                    R"("processes":[{"pid":4294967295,"startTimeMs":18446744073709551615}]})"),
            set_external);

  Command interval = make(CommandKind::SetSampleInterval, 3);
  // This value has no exact double, so it survives only if the number is kept as an integer all
  // the way.
  interval.sampleIntervalMs = 18446744073709551615ull;
  EXPECT_EQ(decoded(R"({"type":"setSampleInterval","version":3,"sampleIntervalMs":18446744073709551615})"),
            interval);

  Command streaming = make(CommandKind::SetStreaming, 3);
  streaming.enabled = true;
  EXPECT_EQ(decoded(R"({"type":"setStreaming","version":3,"enabled":true})"), streaming);

  Command sample = make(CommandKind::SampleNow, 3);
  // An empty requestId is still a string and is accepted.
  EXPECT_EQ(decoded(R"({"type":"sampleNow","version":3,"requestId":""})"), sample);

  Command table = make(CommandKind::ProcessTable, 3);
  // The expected text holds the UTF-8 character, while the raw literal below holds the six
  // characters of the JSON escape, so the decoder has to do the conversion.
  table.requestId = "r\"1\u00e9";
  EXPECT_EQ(decoded(R"({"type":"processTable","version":3,"requestId":"r\"1\u00e9"})"), table);

  Command history = make(CommandKind::ReadHistory, 3);
  history.requestId = "h";
  history.windowMs = 60000;
  EXPECT_EQ(decoded(R"({"type":"readHistory","version":3,"requestId":"h","windowMs":60000})"), history);

  Command pressure = make(CommandKind::MemoryPressure, 3);
  pressure.requestId = "m";
  EXPECT_EQ(decoded(R"({"type":"memoryPressure","requestId":"m","version":3})"), pressure);

  EXPECT_EQ(decoded(R"({"type":"shutdown","version":3})"), make(CommandKind::Shutdown, 3));
  EXPECT_EQ(decoded(R"({"version":3,"type":"shutdown"})"), make(CommandKind::Shutdown, 3));
  // Any version decodes; the control loop judges it.
  EXPECT_EQ(decoded(R"({"type":"shutdown","version":2})"), make(CommandKind::Shutdown, 2));
}

TEST(DecodeCommand, UnknownMembersAreSkippedUnexamined) {
  // `requestId` is a field of other kinds, but shutdown has none, so the number in it is not
  // refused. The nested value must still be valid JSON.
  EXPECT_EQ(decoded(R"({"type":"shutdown","version":3,"other":{"deep":[1,2.5,{"x":null}]},"requestId":5})"),
            make(CommandKind::Shutdown, 3));
  // Whitespace, line breaks included, is allowed around each token and after the closing brace.
  EXPECT_EQ(decoded(" \t{ \"type\" : \"shutdown\" ,\r\n\"version\" : 3 } \t\r\n"), make(CommandKind::Shutdown, 3));
}

// The elements after the tag follow the field order of the kind, which need not match the order
// usual in the object form.
TEST(DecodeCommand, ArrayForm) {
  Command streaming = make(CommandKind::SetStreaming, 3);
  streaming.enabled = true;
  EXPECT_EQ(decoded(R"(["setStreaming",3,true])"), streaming);

  Command table = make(CommandKind::ProcessTable, 3);
  // `identities` comes first in the array form of this kind, ahead of the version.
  table.identities = true;
  table.requestId = "r1";
  EXPECT_EQ(decoded(R"(["processTable",true,3,"r1"])"), table);

  // The optional list is the last field, so the array may simply end before it.
  Command configure = make(CommandKind::Configure, 3);
  configure.rootPid = 10;
  configure.sampleIntervalMs = 1000;
  EXPECT_EQ(decoded(R"(["configure",3,10,1000])"), configure);
}

// The line is a C string, so it ends at its first zero byte; the expected text is a std::string so
// that it can be put together from kVariants.
struct ErrorCase {
  const char* line;
  std::string expected;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  // A mismatch does not stop the loop, and the line is printed because the message alone would not
  // tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.expected) << "line: " << c.line;
}

TEST(DecodeCommand, TagErrorsCarryTheirColumn) {
  // Columns count from 1 and point at the next unread character. In the first case the tag takes
  // columns 9 to 18, so the error is at 19. Where nothing is left to read the column is the length
  // of the line, as with `3` at column 1. A tag that opens a bracket is refused at the bracket
  // itself.
  expect_errors({
      {R"({"type":"Shutdown","version":3})", "unknown variant `Shutdown`, " + kVariants + " at line 1 column 19"},
      {R"({"type":" shutdown"})", "unknown variant ` shutdown`, " + kVariants + " at line 1 column 20"},
      {R"({"version":3})", "missing field `type` at line 1 column 13"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"({"type":null})", "invalid type: unit value, expected variant identifier at line 1 column 13"},
      {R"({"type":["shutdown"]})", "invalid type: sequence, expected variant identifier at line 1 column 9"},
      {R"([true,3])", "invalid type: boolean `true`, expected variant identifier at line 1 column 6"},
      {R"({"type":"shutdown","type":"shutdown"})", "duplicate field `type` at line 1 column 26"},
      {R"("shutdown")",
       "invalid type: string \"shutdown\", expected internally tagged enum Command at line 1 column 10"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum Command at line 1 column 1"},
      {R"(null )", "invalid type: unit value, expected internally tagged enum Command at line 1 column 5"},
      {R"(-2.5)", "invalid type: floating point `-2.5`, expected internally tagged enum Command at line 1 column 4"},
  });
}

TEST(DecodeCommand, FieldErrorsCarryNoColumn) {
  // Several cases sit at the edge of the integer types. -9223372036854775808 is still an integer
  // and gives an invalid value, while one less is read as a float and gives an invalid type;
  // 18446744073709551616, one past the 64-bit maximum, turns into a float in the same way. `-0` is
  // a float too, as an integer would lose its sign. Missing fields are named in the order of the
  // kind's field list, so a bare configure reports the version.
  expect_errors({
      {R"({"type":"setExternalProcesses","version":3,"externalProcesses":[]})", "missing field `processes`"},
      {R"({"type":"configure","version":3,"rootPid":1})", "missing field `sampleIntervalMs`"},
      {R"({"type":"configure"})", "missing field `version`"},
      {R"({"type":"configure","sampleIntervalMs":1,"version":3})", "missing field `rootPid`"},
      {R"({"type":"shutdown","version":3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"type":"shutdown","version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"shutdown","version":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"type":"shutdown","version":"a\"b\\\u0001\n"})",
       "invalid type: string \"a\\\"b\\\\\\u{1}\\n\", expected u32"},
      {R"({"type":"shutdown","version":-0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"type":"shutdown","version":1e20})",
       "invalid type: floating point `100000000000000000000.0`, expected u32"},
      {R"({"type":"shutdown","version":0.000001})", "invalid type: floating point `0.000001`, expected u32"},
      {R"({"type":"shutdown","version":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u32"},
      {R"({"type":"shutdown","version":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u32"},
      {R"({"type":"shutdown","version":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected u32"},
      {R"({"type":"shutdown","version":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"type":"shutdown","version":{}})", "invalid type: map, expected u32"},
      {R"({"type":"configure","version":3,"rootPid":4294967296,"sampleIntervalMs":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"setSampleInterval","version":3,"sampleIntervalMs":-5})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"type":"setStreaming","version":3,"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"setStreaming","version":3,"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"sampleNow","version":3,"requestId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"processTable","version":3,"requestId":"r","identities":null})",
       "invalid type: unit value, expected a boolean"},
      {R"({"type":"shutdown","version":3,"version":3})", "duplicate field `version`"},
      // A field's failure is found before anything after the object is looked at.
      {R"({"type":"shutdown"} x)", "missing field `version`"},
  });
}

TEST(DecodeCommand, ExternalProcessErrors) {
  // The object is left open here; the loop below adds the list under test and the closing brace.
  const std::string prefix = R"({"type":"setExternalProcesses","version":3,"processes":)";
  // Faults inside an entry come back unchanged, without the index of the entry or the name of the
  // list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"startTimeMs":5}])", "missing field `pid`"},
      {R"([{"pid":1,"pid":2}])", "duplicate field `pid`"},
      {R"([{"pid":1,"startTimeMs":1,"startTimeMs":null}])", "duplicate field `startTimeMs`"},
      {R"([{"pid":1,"startTimeMs":-5}])", "invalid value: integer `-5`, expected u64"},
      {R"([{"pid":1,"startTimeMs":"5"}])", "invalid type: string \"5\", expected u64"},
      {R"([[]])", "invalid length 0, expected struct ExternalProcess with 2 elements"},
      {R"([[1,2,3]])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["x"])", "invalid type: string \"x\", expected struct ExternalProcess"},
      {R"(5)", "invalid type: integer `5`, expected a sequence"},
      {R"({})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [list, expected] : cases) EXPECT_EQ(error_of(prefix + list + "}"), expected) << list;
}

TEST(DecodeCommand, ArrayFormLengthErrors) {
  // The counts leave out the tag, so ["shutdown",3,4] has length 2. A missing element is reported
  // by its position: the first field of processTable is optional, so the array with the tag alone
  // reports length 1. In the last case the count is right and the type of an element is at fault.
  expect_errors({
      {R"(["shutdown"])", "invalid length 0, expected struct variant Command::Shutdown with 1 element"},
      {R"(["shutdown",3,4])", "invalid length 2, expected 1 element in sequence"},
      {R"(["readHistory",3])", "invalid length 1, expected struct variant Command::ReadHistory with 3 elements"},
      {R"(["processTable"])", "invalid length 1, expected struct variant Command::ProcessTable with 3 elements"},
      {R"(["configure",3,1,2,[],5])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["setStreaming",3,"yes"])", "invalid type: string \"yes\", expected a boolean"},
  });
}

TEST(DecodeCommand, SyntaxErrors) {
  expect_errors({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xc2\xa0{\"type\":\"shutdown\",\"version\":3}", "expected value at line 1 column 1"},
      {R"({"type":"shutdown","version":3}{"type":"shutdown","version":3})", "trailing characters at line 1 column 32"},
      {R"({"type":"shutdown","version":3} ,)", "trailing characters at line 1 column 33"},
      {R"({"type":"shutdown",})", "trailing comma at line 1 column 20"},
      {R"(["shutdown",3,])", "trailing comma at line 1 column 15"},
      {R"({"type":"shutdown")", "EOF while parsing an object at line 1 column 18"},
      {R"({"type":"shutdown",)", "EOF while parsing a value at line 1 column 19"},
      {R"({)", "EOF while parsing an object at line 1 column 1"},
      {R"(["shutdown")", "EOF while parsing a list at line 1 column 11"},
      {R"(["shutdown",)", "EOF while parsing a value at line 1 column 12"},
      {R"({"type":"shut)", "EOF while parsing a string at line 1 column 13"},
      {R"({"type":"shutdown","version":})", "expected value at line 1 column 30"},
      {R"({"type":"shutdown","version":tru})", "expected ident at line 1 column 33"},
      {R"({"type":"shutdown","version":nul)", "EOF while parsing a value at line 1 column 32"},
      {R"({"type":"shutdown" "version":3})", "expected `,` or `}` at line 1 column 20"},
      {R"({"type" "shutdown"})", "expected `:` at line 1 column 9"},
      {R"({5:1})", "key must be a string at line 1 column 2"},
      {R"(["shutdown" 3])", "expected `,` or `]` at line 1 column 13"},
      {R"({"type":"shutdown","x":"\q"})", "invalid escape at line 1 column 26"},
      {R"({"type":"shutdown","x":"\u12G4"})", "invalid escape at line 1 column 29"},
      {R"({"type":"shutdown","x":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 30"},
      {R"({"type":"shutdown","x":"\uD800x"})", "unexpected end of hex escape at line 1 column 31"},
      {R"({"type":"shutdown","x":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 36"},
      {"{\"type\":\"shut\tdown\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {R"({"type":"shutdown","version":01})", "invalid number at line 1 column 31"},
      {R"({"type":"shutdown","version":1.})", "invalid number at line 1 column 32"},
      {R"({"type":"shutdown","version":1e})", "invalid number at line 1 column 32"},
      {R"({"type":"shutdown","version":-})", "invalid number at line 1 column 31"},
      {R"({"type":"shutdown","version":1e400})", "number out of range at line 1 column 34"},
      // A syntax fault inside a later member wins over field checks.
      {R"({"type":"shutdown","version":"3",)", "EOF while parsing a value at line 1 column 33"},
  });
}

TEST(DecodeCommand, SurrogatePairsAndEscapesDecode) {
  Command table = make(CommandKind::SampleNow, 3);
  // The pair D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes
  // in UTF-8. The escaped slash becomes a plain one.
  table.requestId = "\xF0\x9F\x98\x80/\b\f\n\r\t";
  EXPECT_EQ(decoded(R"({"type":"sampleNow","version":3,"requestId":"\uD83D\uDE00\/\b\f\n\r\t"})"), table);
}

// The limit also covers members that the kind does not know, since their values are parsed before
// they are ignored.
TEST(DecodeCommand, NestingIsLimitedTo127Levels) {
  // The command object is the first level.
  const auto nested = [](int arrays) {
    // The text before the first array bracket is 35 characters long, so the array brackets start
    // at column 36.
    return R"({"type":"shutdown","version":3,"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // The object and 126 arrays make 127 levels, the deepest that is accepted.
  EXPECT_EQ(decoded(nested(126)), make(CommandKind::Shutdown, 3));
  // The 127th array would be level 128, and its bracket stands at column 35 + 127 = 162. The next
  // case has no version, so its prefix is 23 characters and the same bracket stands at 150.
  EXPECT_EQ(error_of(nested(127)), "recursion limit exceeded at line 1 column 162");
  // Deep input far beyond the limit fails the same way instead of exhausting the stack.
  EXPECT_EQ(error_of(R"({"type":"shutdown","x":)" + std::string(100000, '[')),
            "recursion limit exceeded at line 1 column 150");
}

}  // namespace
}  // namespace monitor
