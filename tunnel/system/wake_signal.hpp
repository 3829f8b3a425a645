#pragma once

#include "unique_fd.hpp"

namespace tunnel {

// A descriptor that polls readable once signalled, until drained: an
// eventfd on Linux, a pipe elsewhere.
class WakeSignal {
 public:
  WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Poll this for POLLIN.
  int fd() const { return read_.get(); }
  // Async-signal-safe: one write.
  void signal() const;
  // Takes back every signal so far.
  void drain() const;
  // The descriptor signal() writes to, for a signal handler's own write.
  int writeFd() const { return write_.valid() ? write_.get() : read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;  // unused with an eventfd
};

}  // namespace tunnel
