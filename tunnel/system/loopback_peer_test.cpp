/*
 * Runs loopbackPeer against real TCP connections that the test process makes to itself, so the
 * expected owner is its own effective uid. One helper builds the connection and hands back both
 * ends, which stay open while the accepted one is examined. The tests cover the address families,
 * a mapped address, and a peer closed before the question is asked.
 */
#include "loopback_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "unique_fd.hpp"

namespace tunnel {
namespace {

// A connection to a listener on `listenOn`, made from `connectTo`: the
// accepted end and the connecting one.
struct Connection {
  UniqueFd accepted;
  UniqueFd connecting;
};

// An address of the family, in text, and port (network order); its length.
socklen_t addressOf(int family, const char* text, in_port_t port, sockaddr_storage& address) {
  // Clearing first leaves the fields not set below, such as the IPv6 scope, at zero.
  address = {};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = port;
    inet_pton(AF_INET, text, &in.sin_addr);
    return sizeof in;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = port;
  inet_pton(AF_INET6, text, &in6.sin6_addr);
  return sizeof in6;
}

// On failure the accepted end stays empty, which is what callers check.
Connection connectOver(int family, const char* listenOn, int connectFamily, const char* connectTo) {
  Connection c;
  UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  // Port 0 lets the kernel pick a free one; getsockname then writes the chosen port into the same
  // storage for the connecting side to use.
  socklen_t length = addressOf(family, listenOn, 0, address);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return c;
  }
  const in_port_t port = family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(address).sin6_port;
  sockaddr_storage target{};
  const socklen_t targetLength = addressOf(connectFamily, connectTo, port, target);
  c.connecting = UniqueFd(::socket(connectFamily, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the handshake into the listen backlog, so one thread can connect first
  // and accept afterwards without blocking itself.
  if (::connect(c.connecting.get(), reinterpret_cast<sockaddr*>(&target), targetLength) != 0) return c;
  c.accepted = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return c;
}

TEST(LoopbackPeerTest, TellsTheOwnerOfALoopbackPeerOverEitherFamily) {
  // IPv4, IPv6, and IPv4 reaching a dual-stack listener (a mapped address).
  struct Case {
    int family;
    const char* listenOn;
    int connectFamily;
    const char* connectTo;
  };
  for (const Case& test : {Case{AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1", AF_INET6, "::1"}, Case{AF_INET6, "::", AF_INET, "127.0.0.1"}}) {
    SCOPED_TRACE(std::string(test.listenOn) + " from " + test.connectTo);
    const Connection c = connectOver(test.family, test.listenOn, test.connectFamily, test.connectTo);
    if (c.accepted.get() < 0 && test.family == AF_INET6) continue;  // a machine without IPv6
    ASSERT_GE(c.accepted.get(), 0);
    const LoopbackPeer peer = loopbackPeer(c.accepted.get());
    EXPECT_TRUE(peer.loopback);
    if (canTellLoopbackOwners()) {
      // Both ends belong to this process, so the peer's owner is whoever runs the test.
      EXPECT_EQ(peer.owner, ::geteuid());
    } else {
      EXPECT_EQ(peer.owner, std::nullopt);
    }
  }
}

TEST(LoopbackPeerTest, APeerWhoseSocketIsGoneHasNoOwner) {
  Connection c = connectOver(AF_INET, "127.0.0.1", AF_INET, "127.0.0.1");
  ASSERT_GE(c.accepted.get(), 0);
  // Closed at once with a reset: the peer's socket leaves the table.
  const linger now{1, 0};
  ::setsockopt(c.connecting.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  c.connecting = UniqueFd();
  // Only the connecting end was closed, so the accepted descriptor is still valid to ask about.
  // The owner is empty whether reading the peer's address fails or the socket table has no match.
  const LoopbackPeer peer = loopbackPeer(c.accepted.get());
  EXPECT_EQ(peer.owner, std::nullopt);
}

}  // namespace
}  // namespace tunnel
