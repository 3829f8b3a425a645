/*
 * Asks the kernel for the count of unsent bytes and, if any remain, arms a reset for the coming
 * close.
 */
#include "socket_close.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace tunnel {

void resetIfUnsent(int socket) {
  if (socket < 0) return;
  int unsent = 0;
#ifdef SIOCOUTQ
  if (::ioctl(socket, SIOCOUTQ, &unsent) != 0) return;
#elif defined(SO_NWRITE)
  socklen_t size = sizeof unsent;
  if (::getsockopt(socket, SOL_SOCKET, SO_NWRITE, &unsent, &size) != 0) return;
#endif
  if (unsent <= 0) return;
  // Linger on with zero seconds: close drops the queue and sends RST.
  const linger reset{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace tunnel
