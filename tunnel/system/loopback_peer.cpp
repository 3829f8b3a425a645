/*
 * Turns a connected TCP descriptor into two answers about its far end: whether it is on loopback
 * and, on Linux, which uid owns its socket. Both addresses are read and unmapped first, and a peer
 * off loopback ends the work there. Otherwise the Linux build sends one sock_diag request over a
 * netlink socket opened for that call and takes the owner from the reply. Elsewhere the owner
 * stays empty.
 */
#include "loopback_peer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <unistd.h>

#include "unique_fd.hpp"
#endif

namespace tunnel {

namespace {

// Both ends of a connection, with an IPv4 address mapped into IPv6 taken as
// IPv4 (the peer's own socket is an IPv4 one then).
struct Ends {
  int family = AF_UNSPEC;
  sockaddr_storage local{};
  sockaddr_storage peer{};
};

void unmap(sockaddr_storage& address) {
  const auto in6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (address.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = in6.sin6_port;
  std::memcpy(&in.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
  address = {};
  std::memcpy(&address, &in, sizeof in);
}

// False if either lookup fails, as for an unconnected socket, or if the socket is not an IP one.
bool endsOf(int fd, Ends& ends) {
  socklen_t length = sizeof ends.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &length) != 0) return false;
  // The first call wrote the size of the local address here, so the full capacity is set again.
  length = sizeof ends.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &length) != 0) return false;
  unmap(ends.local);
  unmap(ends.peer);
  if (ends.local.ss_family != ends.peer.ss_family) return false;
  ends.family = ends.peer.ss_family;
  return ends.family == AF_INET || ends.family == AF_INET6;
}

bool loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
  }
  return address.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

}  // namespace

#ifdef __linux__

bool canTellLoopbackOwners() { return true; }

namespace {

// An end's port and address as sock_diag takes them (network order).
void address(const sockaddr_storage& end, __be16& port, __be32 (&bytes)[4]) {
  if (end.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(end);
    port = in.sin_port;
    // Fills only the first of the four words; the rest keep the zeros of the request.
    std::memcpy(bytes, &in.sin_addr, sizeof in.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(end);
    port = in6.sin6_port;
    std::memcpy(bytes, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
}

}  // namespace

LoopbackPeer loopbackPeer(int fd) {
  Ends ends;
  if (!endsOf(fd, ends) || !loopback(ends.peer)) return {};
  // The peer's socket is the one whose own end is our peer and whose other
  // end is us: asked for by its four-tuple, as `ss` asks.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = static_cast<__u8>(ends.family);
  request.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the lookup is not limited to established connections.
  request.idiag_states = ~0U;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  address(ends.peer, request.id.idiag_sport, request.id.idiag_src);
  address(ends.local, request.id.idiag_dport, request.id.idiag_dst);

  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  // From here on a failure still reports loopback as true, which keeps a local peer of unknown
  // owner apart from a remote one.
  if (diag.get() < 0) return {true, std::nullopt};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return {true, std::nullopt};
  }
  alignas(nlmsghdr) char answer[8192];
  const ssize_t received = ::recv(diag.get(), answer, sizeof answer, 0);
  if (received <= 0) return {true, std::nullopt};
  auto size = static_cast<unsigned int>(received);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, size); header = NLMSG_NEXT(header, size)) {
    // An error reply has another message type and ends the loop, as does one too short to hold the
    // uid.
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    return {true, static_cast<uid_t>(found->idiag_uid)};
  }
  return {true, std::nullopt};  // an error (the socket is gone), or nothing
}

#else

bool canTellLoopbackOwners() { return false; }

LoopbackPeer loopbackPeer(int fd) {
  Ends ends;
  return {endsOf(fd, ends) && loopback(ends.peer), std::nullopt};
}

#endif

}  // namespace tunnel
