/*
 * Compares whole output strings, so a changed key order, space, escape or line feed fails.
 */
#include <gtest/gtest.h>

#include "result_json.hpp"

TEST(ResultObject, CompactWithStandardEscapes) {
  EXPECT_EQ(speech::resultObject(""), R"({"value":""})");
  EXPECT_EQ(speech::resultObject("en-US,fr-FR"), R"({"value":"en-US,fr-FR"})");
  // Raw literals keep backslashes as written, so the two bytes of é sit in an ordinary literal
  // between them.
  EXPECT_EQ(speech::resultObject("a\"b\\c\nd\x01\xc3\xa9/"), R"({"value":"a\"b\\c\nd\u0001)" "\xc3\xa9" R"(/"})");
}

TEST(ListenLines, OneCompactObjectALine) {
  EXPECT_EQ(speech::partialLine(""), "{\"type\":\"partial\",\"text\":\"\"}\n");
  EXPECT_EQ(speech::finalLine("Ask \"not\".", 1200, 3480), "{\"type\":\"final\",\"text\":\"Ask \\\"not\\\".\",\"startMs\":1200,\"endMs\":3480}\n");
  EXPECT_EQ(speech::doneLine("a\nb"), "{\"type\":\"done\",\"text\":\"a\\nb\"}\n");
}
