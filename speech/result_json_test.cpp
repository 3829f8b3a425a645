/*
 * Pins the exact output for empty text, plain text, and escapes next to raw UTF-8 bytes.
 */
#include <gtest/gtest.h>

#include "result_json.hpp"

TEST(ResultObject, CompactWithStandardEscapes) {
  EXPECT_EQ(speech::resultObject(""), R"({"value":""})");
  EXPECT_EQ(speech::resultObject("en-US,fr-FR"), R"({"value":"en-US,fr-FR"})");
  EXPECT_EQ(speech::resultObject("a\"b\\c\nd\x01\xc3\xa9/"), R"({"value":"a\"b\\c\nd\u0001)" "\xc3\xa9" R"(/"})");
}
