// The address a node gives as its own.
#include <gtest/gtest.h>

#include "tailnet_address.hpp"

namespace tunnel {
namespace {

TEST(TailnetAddress, FirstIPv4ElseFirstAddress) {
  // The IPv4 address wins from second place too; position decides only when no IPv4 address is
  // listed.
  EXPECT_EQ(chooseTailnetAddr({"fd7a:115c:a1e0::1", "100.64.0.7"}), "100.64.0.7");
  EXPECT_EQ(chooseTailnetAddr({"100.64.0.7", "fd7a:115c:a1e0::1"}), "100.64.0.7");
  EXPECT_EQ(chooseTailnetAddr({"fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2"}), "fd7a:115c:a1e0::1");
  // Without the brackets, the port would read as one more group of the address.
  EXPECT_EQ(joinHostPort("fd7a:115c:a1e0::1", "2222"), "[fd7a:115c:a1e0::1]:2222");
  EXPECT_EQ(joinHostPort("100.64.0.7", "2222"), "100.64.0.7:2222");
}

}  // namespace
}  // namespace tunnel
