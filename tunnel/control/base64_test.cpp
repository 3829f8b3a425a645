// Base64 of the control channel's output and input.
#include <gtest/gtest.h>

#include "base64.hpp"

namespace tunnel {
namespace {

TEST(Base64, StandardWithPadding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode("\xff\xfe"), "//4=");
  EXPECT_EQ(base64Decode("Zm9vYg=="), "foob");
  EXPECT_EQ(base64Decode(""), "");
  for (const char* bad : {"Zm9", "Zg=", "Z===", "Zm=v", "Zm9v!A==", "Zm9vYg"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace tunnel
