#pragma once

// How the macOS process-table facility turns what the kernel's calls give
// into the table's readings. Nothing here calls macOS: the backend passes
// in the raw numbers and bytes, so that every decision is compiled and
// tested on any platform.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace monitor::sampling::macos {

// The process argument block of sysctl KERN_PROCARGS2: the argument count
// (a 32-bit integer in host order), the executable path, NUL padding, the
// arguments, then the environment, each NUL-terminated.
struct ArgumentBlock {
  std::string executablePath;
  std::vector<std::string> arguments;  // argument zero first
};

// Nothing when the block is shorter than its count or holds no path. An
// argument cut off by the end of the block ends the list.
std::optional<ArgumentBlock> parse_argument_block(std::span<const char> block);

// The last component of a path.
std::string_view file_name(std::string_view path);

// The status word from the BSD status (pbi_status; nothing when the BSD
// record could not be read) and, for a running process, the run state of
// its thread (pth_run_state; nothing when it was not read).
std::string status_word(std::optional<std::uint32_t> bsdStatus, std::optional<std::int32_t> threadRunState);

// Mach time-base units to nanoseconds (numerator over denominator gives
// nanoseconds per unit), saturating.
std::uint64_t units_to_ns(std::uint64_t units, std::uint32_t numer, std::uint32_t denom);

// Whole seconds since the start, 0 when the clock reads earlier.
std::uint64_t run_time_sec(std::int64_t nowSec, std::uint64_t startSec);

}  // namespace monitor::sampling::macos
