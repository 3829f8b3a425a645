/*
 * Turns a signal into readable data that poll can wait for.
 */
#include "wake_signal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#ifdef __linux__
#include <sys/eventfd.h>
#endif

namespace tunnel {

WakeSignal::WakeSignal() {
#ifdef __linux__
  read_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
#else
  int ends[2];
  if (::pipe(ends) == 0) {
    read_.reset(ends[0]);
    write_.reset(ends[1]);
    // Neither end may block: signal() would stall on a full pipe, and drain() on an empty one.
    for (int fd : ends) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
#endif
}

void WakeSignal::signal() const {
  // Eight bytes, as an eventfd takes them; a full pipe is signalled already.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(writeFd(), &one, sizeof one);
}

void WakeSignal::drain() const {
  std::uint64_t buffer[16];
  // An eventfd's first read clears its counter; the next fails with EAGAIN and ends the loop.
  while (::read(read_.get(), buffer, sizeof buffer) > 0) {
  }
}

}  // namespace tunnel
