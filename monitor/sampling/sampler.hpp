#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "awake_clock.hpp"
#include "monitor_config.hpp"
#include "process_table.hpp"
#include "records.hpp"

namespace monitor {

// The sampler's state, owned by the control loop.
struct SamplerState {
  explicit SamplerState(sampling::ProcessTableFactory factory = sampling::make_platform_process_table)
      : make_table(std::move(factory)), full_table(make_table()) {}

  sampling::ProcessTableFactory make_table;
  // Refreshed with CPU readings for the tree below the root and the
  // external processes (or, where the system keeps no lists of children,
  // for all processes); keeps each process's previous CPU reading between
  // refreshes.
  std::unique_ptr<sampling::ProcessTable> full_table;
  // Refreshed in every sample for exactly the retained processes, with
  // arguments, memory and disk readings. Made at the first sample that
  // retains a process and kept, so that it can keep their files open.
  std::unique_ptr<sampling::ProcessTable> targeted_table;
  std::optional<AwakeClock::time_point> last_full_refresh;
  // The last search of the whole process list for descendants that the
  // children lists missed.
  std::optional<AwakeClock::time_point> last_full_scan;
  std::uint64_t sequence = 0;
};

struct TreeResult {
  std::vector<ExternalProcess> externalMatches;
  std::unordered_set<std::uint32_t> retained;
  std::uint64_t scannedCount = 0;
};

// How often the tree refresh also searches the whole process list.
inline constexpr std::chrono::seconds kFullScanPeriod{30};

// Refreshes the full table, matches the external processes and walks the
// tree below the root and the matches.
TreeResult refresh_tree(SamplerState& state, const MonitorConfig& config);

// One sample; may first sleep so that full refreshes are at least 200 ms apart.
Snapshot take_snapshot(SamplerState& state, const MonitorConfig& config, std::optional<std::string> request_id);

}  // namespace monitor
