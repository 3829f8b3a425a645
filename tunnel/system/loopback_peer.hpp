#pragma once

// Who holds the other end of a TCP connection from this machine's own
// loopback address: every local account's connections come from the same
// address, and only the kernel's socket table tells them apart.
#include <sys/types.h>

#include <optional>

namespace tunnel {

// Whether this platform can tell the owner of a loopback peer (Linux: the
// socket table's owner, asked through sock_diag; not macOS).
bool canTellLoopbackOwners();

struct LoopbackPeer {
  bool loopback = false;       // the peer of the connection is on a loopback address
  std::optional<uid_t> owner;  // the uid owning the peer's socket, where told
};

// The peer of connected socket `fd`. The owner is not told for a peer that
// is not on loopback, one whose socket is gone already, or where the
// platform cannot tell.
LoopbackPeer loopbackPeer(int fd);

}  // namespace tunnel
