#include "peer_hangup.hpp"

#ifdef __APPLE__
#include <sys/event.h>
#endif

namespace tunnel {

#ifdef POLLRDHUP

PeerHangup::PeerHangup(int socket) : socket_(socket) {}

pollfd PeerHangup::pollEntry() const { return {socket_, POLLRDHUP, 0}; }

bool PeerHangup::happened(short revents) { return (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0; }

#else

PeerHangup::PeerHangup(int socket) : socket_(socket), queue_(::kqueue()) {
  if (!queue_.valid()) return;
  // EV_CLEAR: the queue fires as the socket's state changes (more data, or
  // the end), not for as long as data waits unread.
  struct kevent watch;
  EV_SET(&watch, socket_, EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  if (::kevent(queue_.get(), &watch, 1, nullptr, 0, nullptr) != 0) queue_.reset();
}

pollfd PeerHangup::pollEntry() const {
  // Without a queue, only a socket error is noticed.
  return queue_.valid() ? pollfd{queue_.get(), POLLIN, 0} : pollfd{socket_, 0, 0};
}

bool PeerHangup::happened(short revents) {
  if (!queue_.valid()) return (revents & (POLLHUP | POLLERR)) != 0;
  struct kevent fired;
  const timespec now{0, 0};
  bool ended = false;
  while (::kevent(queue_.get(), nullptr, 0, &fired, 1, &now) > 0) ended = ended || (fired.flags & EV_EOF) != 0;
  return ended;
}

#endif

}  // namespace tunnel
