/*
 * Keeps recent snapshots in arrival order and answers queries for a time window from them. Each
 * push stores a copy, adds its entries and estimated bytes to two running totals, then drops
 * snapshots until the limits on count, age, entries and bytes all hold. The totals stay right only
 * if each removal goes through remove before the element is destroyed. Answers are copied out of
 * the history and written in chunks.
 */
#include "sample_history.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "events.hpp"

namespace monitor {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Comparing with kMax - a, which cannot wrap, detects the overflow before the addition happens.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

std::uint64_t entries_of(const Snapshot& s) { return add_saturating(s.processes.size(), s.externalProcesses.size()); }

}  // namespace

// The same snapshot must give the same figure when added and when removed, or the total drifts.
// One process "node", "claude", "Sleep" with no external processes gives 144 + 144 + 4 + 6 + 5 =
// 303.
std::uint64_t SampleHistory::estimated_size(const Snapshot& s) {
  std::uint64_t size = 144;
  for (const ProcessEntry& p : s.processes) {
    size = add_saturating(size, 144 + p.name.size() + p.command.size() + p.status.size());
  }
  return add_saturating(size, 24 * static_cast<std::uint64_t>(s.externalProcesses.size()));
}

void SampleHistory::push_snapshot(const Snapshot& snapshot) {
  // This has to be worked out before the insertion, after which back() would be the new snapshot
  // itself.
  const bool clock_went_back = !snapshots_.empty() && snapshots_.back().sampledAtUnixMs > snapshot.sampledAtUnixMs;

  Snapshot& copy = snapshots_.emplace_back(snapshot);
  // The request id belongs to the one reply it was made for, so the stored copy drops it.
  copy.requestId.reset();
  entry_total_ = add_saturating(entry_total_, entries_of(copy));
  estimated_bytes_ = add_saturating(estimated_bytes_, estimated_size(copy));

  const std::uint64_t newest = snapshot.sampledAtUnixMs;
  if (clock_went_back) {
    // Drop what is stamped after the new sample; the new copy stays last.
    auto later = [&](const Snapshot& s) { return s.sampledAtUnixMs > newest; };
    for (auto it = snapshots_.begin(); it + 1 != snapshots_.end();) {
      if (later(*it)) {
        remove(*it);
        it = snapshots_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The new snapshot is not exempt: if it exceeds a limit by itself, the loop removes it too and
  // leaves the history empty.
  while (!snapshots_.empty() && over_limits(newest)) {
    remove(snapshots_.front());
    snapshots_.pop_front();
  }
}

// Calls front(), so the history must not be empty; push_snapshot checks that first. While
// newest_ms is below kMaxAgeMs the age bound is 0 and nothing is too old.
bool SampleHistory::over_limits(std::uint64_t newest_ms) const {
  return snapshots_.size() > kMaxSnapshots || snapshots_.front().sampledAtUnixMs < sub_floor(newest_ms, kMaxAgeMs) ||
         entry_total_ > kMaxEntries || estimated_bytes_ > kMaxEstimatedBytes;
}

void SampleHistory::remove(const Snapshot& snapshot) {
  entry_total_ = sub_floor(entry_total_, entries_of(snapshot));
  estimated_bytes_ = sub_floor(estimated_bytes_, estimated_size(snapshot));
}

std::vector<Snapshot> SampleHistory::snapshots_in_window(std::uint64_t from, std::uint64_t to) const {
  std::vector<Snapshot> selection;
  for (const Snapshot& s : snapshots_) {
    // Both ends count, so a sample stamped exactly at from or to is included.
    if (s.sampledAtUnixMs >= from && s.sampledAtUnixMs <= to) selection.push_back(s);
  }
  return selection;
}

std::error_code SampleHistory::write_answer(OutputWriter& out, std::string_view request_id, std::uint64_t window_ms,
                                            std::uint64_t now_ms) const {
  const std::uint64_t from = sub_floor(now_ms, std::min(window_ms, kMaxAgeMs));
  const std::vector<Snapshot> selection = snapshots_in_window(from, now_ms);
  if (selection.empty()) {
    // An empty window still gets one chunk, flagged as last, so the requester is not left waiting.
    write_history_chunk(out, request_id, true, {});
    return end_event(out);
  }
  const std::span<const Snapshot> all(selection);
  for (std::size_t start = 0; start < all.size(); start += kChunkSize) {
    const std::size_t count = std::min(kChunkSize, all.size() - start);
    // The last-chunk flag is true only when this chunk reaches the end of the selection. The
    // subspan points into selection, which therefore has to live until the loop is done.
    write_history_chunk(out, request_id, start + count == all.size(), all.subspan(start, count));
    if (auto error = end_event(out)) return error;
  }
  return {};
}

}  // namespace monitor
