#pragma once

#include <sys/eventfd.h>

#include <atomic>

#include "unique_fd.hpp"

namespace tunnel {

// Cancelled once, on SIGINT or SIGTERM or at the end of an orderly
// shutdown. Tasks that wait in poll watch fd(), which becomes readable then.
class ShutdownContext {
 public:
  ShutdownContext() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void cancel() {
    if (!cancelled_.exchange(true)) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(fd_.get(), &one, sizeof one);
    }
  }
  bool cancelled() const { return cancelled_.load(); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace tunnel
