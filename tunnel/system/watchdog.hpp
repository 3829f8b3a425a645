#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "shutdown_context.hpp"
#include "wake_signal.hpp"

namespace tunnel {

// Bounds a blocking phase on a socket (an SSH handshake): unless finish()
// comes first, the socket is shut down at the deadline or on shutdown, which
// makes every blocking call on it fail.
class Watchdog {
 public:
  Watchdog(int socket, std::chrono::milliseconds limit, const ShutdownContext& shutdown)
      : thread_([this, socket, limit, &shutdown] {
          pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {shutdown.fd(), POLLIN, 0}};
          const auto deadline = std::chrono::steady_clock::now() + limit;
          for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int rc = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (rc < 0 && errno == EINTR) continue;
            if (fds[0].revents == 0) {
              fired_ = true;
              ::shutdown(socket, SHUT_RDWR);
            }
            return;
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { finish(); }

  void finish() {
    if (!thread_.joinable()) return;
    stop_.signal();
    thread_.join();
  }

  // Whether the deadline or shutdown came first and the socket was shut down.
  bool fired() const { return fired_; }

 private:
  WakeSignal stop_;  // made before the thread, which polls it
  std::atomic<bool> fired_ = false;
  std::thread thread_;
};

}  // namespace tunnel
