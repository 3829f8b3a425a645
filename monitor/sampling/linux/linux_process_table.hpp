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

// Where the table learns how many tasks (processes and threads) the kernel
// has made; empty: /proc/stat's count.
using TasksMadeSource = std::function<std::optional<std::uint64_t>()>;

// Where the table learns the wall clock less the time since boot, in
// nanoseconds, which moves only when the wall clock is set; empty: the
// system's clocks.
using ClockOffsetSource = std::function<std::int64_t()>;

std::unique_ptr<ProcessTable> make_linux_process_table(BootTimeSource boot_time, TasksMadeSource tasks_made = {},
                                                       ClockOffsetSource clock_offset = {});

}  // namespace monitor::sampling
