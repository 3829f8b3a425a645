/*
 * Creates and accepts sockets with close-on-exec set, and sorts accept errors by whether the
 * listener itself is still good.
 */
#include "sockets.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace tunnel {

int openSocket(int family, int type, int protocol, bool nonblocking) {
#ifdef SOCK_CLOEXEC
  // Flags given at creation leave no gap in which another thread's fork and exec could inherit the
  // descriptor.
  return ::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
#else
  const int fd = ::socket(family, type, protocol);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return fd;
#endif
}

int acceptCloseOnExec(int listener) {
#ifdef __linux__
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

bool failedBeforeAccept(int error) {
  switch (error) {
    // Errors such as EMFILE fall to the default, because they concern the process rather than one
    // connection.
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
#ifdef ENONET
    case ENONET:
#endif
      return true;
    default:
      return false;
  }
}

}  // namespace tunnel
