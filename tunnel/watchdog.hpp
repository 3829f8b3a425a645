#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "shutdown_context.hpp"
#include "unique_fd.hpp"

namespace tunnel {

// Bounds a blocking phase on a socket (an SSH handshake): unless finish()
// comes first, the socket is shut down at the deadline or on shutdown, which
// makes every blocking call on it fail.
class Watchdog {
 public:
  Watchdog(int socket, std::chrono::milliseconds limit, const ShutdownContext& shutdown)
      : stop_(::eventfd(0, EFD_CLOEXEC)), thread_([this, socket, limit, &shutdown] {
          pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {shutdown.fd(), POLLIN, 0}};
          const auto deadline = std::chrono::steady_clock::now() + limit;
          for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int rc = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (rc < 0 && errno == EINTR) continue;
            if (fds[0].revents == 0) ::shutdown(socket, SHUT_RDWR);
            return;
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { finish(); }

  void finish() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  UniqueFd stop_;
  std::thread thread_;
};

}  // namespace tunnel
