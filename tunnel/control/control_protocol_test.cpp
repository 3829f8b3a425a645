/*
 * Pins the JSON wire rules from both sides. A table of raw lines goes through decodeCommand, where
 * each row states whether the line is accepted and what the full record then holds. Hand-built
 * events go through encodeEvent and are compared as exact text, so key order, omitted fields and
 * escapes all count. The tests share no state, and each calls the public functions directly.
 */
#include <gtest/gtest.h>

#include "control_protocol.hpp"

namespace tunnel {
namespace {

// Checks acceptance first and contents second, so one table covers both refused and decoded lines.
TEST(DecodeCommand, ReadingRules) {
  struct Case {
    // Becomes a string_view that ends at the first NUL, so a row cannot carry an embedded NUL
    // byte.
    const char* line;
    bool valid;
    // Members a row does not name stay empty or 0, which makes the row also check that no other
    // field was set. Rows with valid false leave this unread.
    InCommand expected;
  };
  // Some literals are split, as in "\xff" "b", because a hex escape takes every hex digit after
  // it: joined, "\xffb" would be one escape. The integer rows sit on the limits:
  // 9223372036854775807 fits in 64 signed bits and 9223372036854775808 does not.
  const std::vector<Case> cases = {
      {R"({"cmd":"ping"})", true, {.Cmd = "ping"}},
      {R"({"CMD":"ping","Build":"b","MACHINE":"m","peeraddr":"1.2.3.4:2222","PeerHostKey":"k","DATA":"aGk="})", true,
       {.Cmd = "ping", .Build = "b", .Machine = "m", .PeerAddr = "1.2.3.4:2222", .PeerHostKey = "k", .Data = "aGk="}},
      {R"({"cmd":"a","Cmd":"b","cmd":null})", true, {.Cmd = "b"}},  // last wins; null changes nothing
      {R"({"cols":80,"rows":-24,"other":{"x":[1,2.5,"s"]}})", true, {.Cols = 80, .Rows = -24}},
      {R"({"cols":null,"cmd":"x"})", true, {.Cmd = "x"}},
      {R"({"cols":9223372036854775807})", true, {.Cols = INT64_MAX}},
      {"{\"c\xe2\x84\xaa\":1}", true, {}},            // not a field; ignored
      {"{\"peerHost\xe2\x84\xaa" "ey\":\"k\"}", true, {.PeerHostKey = "k"}},  // KELVIN SIGN folds to k
      {"{\"cmd\":\"a\xff" "b\"}", true, {.Cmd = "a\xef\xbf\xbd" "b"}},  // invalid UTF-8 becomes U+FFFD
      {"null", true, {}},
      {R"({})", true, {}},
      {R"({"cols":"80"})", false, {}},
      {R"({"cols":1.5})", false, {}},
      {R"({"cols":1e2})", false, {}},
      {R"({"cols":9223372036854775808})", false, {}},
      {R"({"cmd":5})", false, {}},
      {R"({"cmd":true})", false, {}},
      {R"({"cmd":["ping"]})", false, {}},
      {R"({"data":{}})", false, {}},
      {R"([1])", false, {}},
      {R"("ping")", false, {}},
      {R"(5)", false, {}},
      {R"({"cmd":"ping"} x)", false, {}},
      {R"({"cmd":"ping"}{})", false, {}},
      {R"({"cmd":"ping",})", false, {}},
      // Unknown keys take any valid value, however large a number.
      {R"({"cmd":"ping","x":1e400,"y":-0.5e-999,"z":123456789012345678901234567890})", true, {.Cmd = "ping"}},
      {R"({"cols":1e400})", false, {}},
      // Unpaired surrogate escapes read as U+FFFD; a pair is one character.
      {R"({"cmd":"\ud800"})", true, {.Cmd = "\xef\xbf\xbd"}},
      {R"({"cmd":"\udc00"})", true, {.Cmd = "\xef\xbf\xbd"}},
      {R"({"cmd":"\ud800\u0041"})", true, {.Cmd = "\xef\xbf\xbd" "A"}},
      {R"({"cmd":"\ud83d\ude00\u00e9\/"})", true, {.Cmd = "\xf0\x9f\x98\x80\xc3\xa9/"}},
      {R"({"cmd":"\u12"})", false, {}},
      {R"({"cmd":"\x"})", false, {}},
      {"{\"cmd\":\"a\tb\"}", false, {}},  // a raw control character in a string
      {"\xef\xbb\xbf{\"cmd\":\"ping\"}", false, {}},  // a byte-order mark is not JSON
      {R"({"cmd":"ping","n":[{"a":[true,false,null]}],"cols":-9223372036854775808})", true,
       {.Cmd = "ping", .Cols = INT64_MIN}},
      {R"({"cols":01})", false, {}},
      {R"({"cols":-})", false, {}},
      {R"({"x":[1,]})", false, {}},
      {R"({"x":tru})", false, {}},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeCommand(c.line);
    // ASSERT ends the whole test at the first wrong verdict, and the later rows do not run; the
    // EXPECT lines below report a mismatch and go on.
    ASSERT_EQ(decoded.has_value(), c.valid) << c.line;
    if (!decoded) continue;
    EXPECT_EQ(decoded->Cmd, c.expected.Cmd) << c.line;
    EXPECT_EQ(decoded->Build, c.expected.Build) << c.line;
    EXPECT_EQ(decoded->Machine, c.expected.Machine) << c.line;
    EXPECT_EQ(decoded->PeerAddr, c.expected.PeerAddr) << c.line;
    EXPECT_EQ(decoded->PeerHostKey, c.expected.PeerHostKey) << c.line;
    EXPECT_EQ(decoded->Data, c.expected.Data) << c.line;
    EXPECT_EQ(decoded->Cols, c.expected.Cols) << c.line;
    EXPECT_EQ(decoded->Rows, c.expected.Rows) << c.line;
  }
}

// Compares whole strings, so a stray space or a reordered key fails.
TEST(EncodeEvent, FieldOrderOmissionAndEscapes) {
  EXPECT_EQ(encodeEvent({.Event = "pong"}), R"({"event":"pong"})");
  EXPECT_EQ(encodeEvent({.Event = "ready", .ListenAddr = "127.0.0.1:1", .SSHHostKey = "ssh-ed25519 AAAA"}),
            R"({"event":"ready","listenAddr":"127.0.0.1:1","sshHostKey":"ssh-ed25519 AAAA"})");
  // The expected text is raw, so its \n is a backslash and a letter, as on the wire. The two bytes
  // of U+00E9 pass through unescaped and need an ordinary literal of their own.
  EXPECT_EQ(encodeEvent({.Event = "error", .Build = "b", .Machine = "m", .Message = "a<b>&\"\\\n\x01\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9"}),
            R"({"event":"error","build":"b","machine":"m","message":"a\u003cb\u003e\u0026\"\\\n\u0001\u2028\u2029)"
            "\xc3\xa9" R"("})");
}

}  // namespace
}  // namespace tunnel
