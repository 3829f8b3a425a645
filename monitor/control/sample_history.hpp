#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <system_error>
#include <vector>

#include "output_writer.hpp"
#include "records.hpp"

namespace monitor {

// The last hour of samples, bounded by count, age, process entries and an
// estimate of their memory.
class SampleHistory {
 public:
  static constexpr std::size_t kMaxSnapshots = 3600;
  static constexpr std::uint64_t kMaxAgeMs = 3600000;
  static constexpr std::uint64_t kMaxEntries = 20000;
  static constexpr std::uint64_t kMaxEstimatedBytes = 64ull * 1024 * 1024;
  static constexpr std::size_t kChunkSize = 32;

  // Stores a copy without its requestId, then trims.
  void push_snapshot(const Snapshot& snapshot);

  // Copies of the stored snapshots stamped from `from` to `to`, both
  // included, oldest first.
  std::vector<Snapshot> snapshots_in_window(std::uint64_t from, std::uint64_t to) const;

  // Answers readHistory for the window ending at `now_ms`: one or more
  // historyChunk lines of at most 32 snapshots, each flushed.
  std::error_code write_answer(OutputWriter& out, std::string_view request_id, std::uint64_t window_ms,
                               std::uint64_t now_ms) const;

  std::size_t size() const { return snapshots_.size(); }
  std::uint64_t entry_total() const { return entry_total_; }
  std::uint64_t estimated_bytes() const { return estimated_bytes_; }

  static std::uint64_t estimated_size(const Snapshot& snapshot);

 private:
  void remove(const Snapshot& snapshot);
  bool over_limits(std::uint64_t newest_ms) const;

  std::deque<Snapshot> snapshots_;
  std::uint64_t entry_total_ = 0;
  std::uint64_t estimated_bytes_ = 0;
};

}  // namespace monitor
