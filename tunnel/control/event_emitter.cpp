/*
 * Encodes an event before taking the lock, then writes the line under it, so threads sharing one
 * emitter do not interleave their output.
 */
#include "event_emitter.hpp"

#include <unistd.h>

#include <cerrno>

namespace tunnel {

void EventEmitter::Emit(OutEvent event) {
  std::string line = encodeEvent(event);
  line += '\n';
  std::lock_guard lock(mu);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // After a short write, the next pass sends only the remaining bytes.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tunnel
