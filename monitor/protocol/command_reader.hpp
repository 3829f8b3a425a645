#pragma once

#include <string>
#include <variant>

#include "command.hpp"
#include "command_queue.hpp"

namespace monitor {

// What the reader hands to the control loop: a decoded command, or a notice
// for a line it could not decode or a read that failed.
struct ErrorNotice {
  std::string message;
};
using QueueItem = std::variant<Command, ErrorNotice>;

inline constexpr std::size_t kCommandQueueCapacity = 64;

// Reads lines from `fd` until its end, a failed read, or a refused send, and
// queues one item per non-blank line. The sender is dropped on return.
void run_command_reader(int fd, QueueSender<QueueItem> sender);

// Starts run_command_reader on a detached thread of its own; the thread ends
// with the input or with the process.
void start_command_reader(int fd, QueueSender<QueueItem> sender);

}  // namespace monitor
