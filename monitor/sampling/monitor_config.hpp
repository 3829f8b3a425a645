#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace monitor {

// The host's configuration, replaced as a whole by every configure command.
struct MonitorConfig {
  std::optional<std::chrono::milliseconds> sampleInterval;
  // Watched external processes: pid to optional start time (ms since the epoch).
  std::unordered_map<std::uint32_t, std::optional<std::uint64_t>> externalProcesses;
  std::uint32_t rootPid = 0;
};

}  // namespace monitor
