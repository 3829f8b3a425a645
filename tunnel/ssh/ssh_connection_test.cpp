// The token check of a connection's password.
#include <gtest/gtest.h>

#include "ssh_connection.hpp"

namespace tunnel {
namespace {

TEST(TokenCheck, ExactBytesOnly) {
  const std::string token = "0123456789abcdef";
  EXPECT_TRUE(tokenMatches(token, token));
  EXPECT_FALSE(tokenMatches("0123456789abcdeF", token));
  EXPECT_FALSE(tokenMatches("0123456789abcde", token));
  EXPECT_FALSE(tokenMatches("0123456789abcdef0", token));
  EXPECT_FALSE(tokenMatches("", token));
}

}  // namespace
}  // namespace tunnel
