#pragma once

#include <atomic>

#include "wake_signal.hpp"

namespace tunnel {

// Cancelled once, on SIGINT or SIGTERM or at the end of an orderly
// shutdown. Tasks that wait in poll watch fd(), which becomes readable then.
class ShutdownContext {
 public:
  void cancel() {
    if (!cancelled_.exchange(true)) wake_.signal();
  }
  bool cancelled() const { return cancelled_.load(); }
  int fd() const { return wake_.fd(); }

 private:
  WakeSignal wake_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace tunnel
