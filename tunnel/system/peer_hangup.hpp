#pragma once

// Notices that the peer of a connected socket has closed its end while
// nothing is read from the socket (a connection that waits for a shell to
// take its input). Linux polls the socket for POLLRDHUP; macOS has no such
// event, and its poll reports no hang-up while unread data waits, so there a
// kqueue watches the socket for EV_EOF.
#include <sys/poll.h>

#include "unique_fd.hpp"

namespace tunnel {

class PeerHangup {
 public:
  explicit PeerHangup(int socket);
  // What to poll: the descriptor and the events that mean "look".
  pollfd pollEntry() const;
  // After that entry fired: whether the peer has closed its end.
  bool happened(short revents);

 private:
  int socket_;
  UniqueFd queue_;  // macOS: the kqueue watching the socket
};

}  // namespace tunnel
