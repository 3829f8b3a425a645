#pragma once

#include <mutex>

#include "control_protocol.hpp"

namespace tunnel {

// Writes one OutEvent per line to standard output; shared by every task.
class EventEmitter {
 public:
  explicit EventEmitter(int fd) : fd_(fd) {}

  // The whole line goes out in one write under the lock; a failed write is
  // ignored.
  void Emit(OutEvent event);

 private:
  std::mutex mu;  // held for one whole output line
  int fd_;
};

}  // namespace tunnel
