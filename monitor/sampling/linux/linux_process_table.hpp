#pragma once

// The process-table facility on Linux, read from /proc.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "process_table.hpp"

namespace monitor::sampling {

// Where the table learns the boot time (seconds since the Unix epoch) that
// turns the kernel's start ticks into wall-clock start times; nothing when
// it cannot be read.
using BootTimeSource = std::function<std::optional<std::uint64_t>()>;

// The system's boot time, from /proc/stat; moves when the wall clock is set.
std::optional<std::uint64_t> system_boot_time_sec();

// Where the table learns the pid the kernel gave out last (to a process or
// a thread); empty: /proc/loadavg's.
using LastPidSource = std::function<std::optional<std::uint32_t>()>;

std::unique_ptr<ProcessTable> make_linux_process_table(BootTimeSource boot_time, LastPidSource last_pid = {});

}  // namespace monitor::sampling
