#include "sampler.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>

#include "classification.hpp"
#include "utf8.hpp"

namespace monitor {

namespace {

using Clock = AwakeClock;
constexpr auto kSpacing = std::chrono::milliseconds(200);
constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::size_t kMaxStatusBytes = 256;

std::uint64_t saturating_ms(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

std::uint64_t wall_clock_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

void sleep_for(std::chrono::nanoseconds duration) {
  timespec remaining{static_cast<time_t>(duration.count() / 1000000000), static_cast<long>(duration.count() % 1000000000)};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

std::string text_of(const std::string& bytes, std::size_t max_bytes) {
  std::string text = utf8::lossy(bytes);
  text.resize(utf8::cut(text, max_bytes).size());
  return text;
}

// A pid together with its start, so that a reused pid is a different node
// of the walk. The start is the kernel's own record of it, which a step of
// the wall clock does not move.
struct Node {
  std::uint32_t pid;
  std::uint64_t start;
  bool operator==(const Node&) const = default;
};
struct NodeHash {
  std::size_t operator()(const Node& n) const { return std::hash<std::uint64_t>()((std::uint64_t{n.pid} << 32) ^ n.start); }
};

}  // namespace

TreeResult refresh_tree(SamplerState& state, const MonitorConfig& config) {
  // Only the processes below the root and the external processes are read;
  // now and then, and at the first refresh, the whole process list is also
  // searched for descendants that the kernel's children lists missed.
  constexpr sampling::Readings kReadings = sampling::kReadCpu | sampling::kReadName;
  // The sampler's own process is read too: it relates the start times of
  // this table to those of the targeted one.
  std::vector<std::uint32_t> roots{config.rootPid, static_cast<std::uint32_t>(::getpid())};
  for (const auto& [pid, start_time] : config.externalProcesses) roots.push_back(pid);
  const auto now = Clock::now();
  const bool scan_all = !state.last_full_scan || now - *state.last_full_scan >= kFullScanPeriod;
  if (state.full_table->refresh_descendants(roots, kReadings, scan_all)) {
    if (scan_all) state.last_full_scan = now;
  } else {
    state.full_table->refresh_all(kReadings);
  }

  TreeResult result;
  // The processes of the system: the table holds the whole system only
  // where it had to read it all; otherwise its last full listing says.
  result.scannedCount = state.full_table->system_count().value_or(state.full_table->count());

  struct Live {
    std::uint64_t startMs;   // wall clock, as reported
    std::uint64_t identity;  // the kernel's, as compared
  };
  std::unordered_map<std::uint32_t, Live> live;
  std::unordered_map<std::uint32_t, std::vector<Node>> children;
  live.reserve(state.full_table->count());
  state.full_table->for_each([&](const sampling::ProcessInfo& p) {
    live.emplace(p.pid, Live{saturating_ms(p.startTimeSec), p.startIdentity});
    children[p.parent].push_back({p.pid, p.startIdentity});
  });

  std::unordered_set<std::uint32_t> seeds{config.rootPid};
  for (const auto& [pid, start_time] : config.externalProcesses) {
    auto it = live.find(pid);
    if (it == live.end()) continue;
    // A given start time matches when it lies within the live start second.
    if (start_time && it->second.startMs != *start_time - *start_time % 1000) continue;
    result.externalMatches.push_back({pid, it->second.startMs});
    seeds.insert(pid);
  }

  std::deque<Node> queue;
  for (std::uint32_t seed : seeds) {
    auto it = live.find(seed);
    if (it != live.end()) queue.push_back({seed, it->second.identity});
  }
  std::unordered_set<Node, NodeHash> visited;
  while (!queue.empty()) {
    const Node node = queue.front();
    queue.pop_front();
    if (!visited.insert(node).second) continue;
    result.retained.insert(node.pid);
    auto it = children.find(node.pid);
    if (it == children.end()) continue;
    for (const Node& child : it->second) {
      // A child that started before its parent is not the parent's child
      // (the parent pid was reused).
      if (child.start >= node.start) queue.push_back(child);
    }
  }

  state.last_full_refresh = Clock::now();
  return result;
}

Snapshot take_snapshot(SamplerState& state, const MonitorConfig& config, std::optional<std::string> request_id) {
  if (auto last = std::exchange(state.last_full_refresh, std::nullopt)) {
    const auto now = Clock::now();
    const auto elapsed = now > *last ? now - *last : Clock::duration::zero();
    if (elapsed < kSpacing) sleep_for(kSpacing - elapsed);
  }
  const auto started = Clock::now();
  TreeResult tree = refresh_tree(state, config);

  Snapshot snapshot;
  if (!tree.retained.empty()) {
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    std::vector<std::uint32_t> pids(tree.retained.begin(), tree.retained.end());
    if (!tree.retained.contains(own_pid)) pids.push_back(own_pid);
    if (!state.targeted_table) state.targeted_table = state.make_table();
    sampling::ProcessTable* targeted = state.targeted_table.get();
    // Of a process that has not run since the last sample, only the memory
    // can have changed (reclaim shrinks it); its arguments and I/O are as read then.
    std::vector<std::uint32_t> idle;
    for (std::uint32_t pid : pids) {
      const sampling::ProcessInfo* full = state.full_table->find(pid);
      if (full != nullptr && full->idle) idle.push_back(pid);
    }
    std::sort(idle.begin(), idle.end());
    targeted->refresh_pids(pids, sampling::kReadArguments | sampling::kReadMemory | sampling::kReadDiskIo, idle);

    // The two tables may state starts on different bases; the sampler's own
    // process gives the offset between them. Starts are compared as the
    // kernel records them, never through wall-clock times derived twice.
    const sampling::ProcessInfo* own_full = state.full_table->find(own_pid);
    const sampling::ProcessInfo* own_targeted = targeted->find(own_pid);
    if (own_full != nullptr && own_targeted != nullptr) {
      const __int128 offset = static_cast<__int128>(own_targeted->startIdentity) - own_full->startIdentity;
      for (std::uint32_t pid : tree.retained) {
        const sampling::ProcessInfo* full = state.full_table->find(pid);
        const sampling::ProcessInfo* detail = targeted->find(pid);
        if (full == nullptr || detail == nullptr) continue;
        if (static_cast<__int128>(detail->startIdentity) - offset != static_cast<__int128>(full->startIdentity)) continue;

        ProcessEntry entry;
        entry.pid = pid;
        entry.ppid = full->parent;
        entry.startTimeMs = saturating_ms(full->startTimeSec);
        entry.runTimeMs = saturating_ms(full->runTimeSec);
        entry.name = text_of(full->name, kMaxNameBytes);
        entry.command = std::string(utf8::cut(sampling::classify_command(entry.name, detail->arguments), kMaxNameBytes));
        entry.electronRole = sampling::electron_role(detail->arguments);
        entry.status = text_of(full->status, kMaxStatusBytes);
        entry.cpuPercent = full->cpuPercent;
        entry.cpuTimeMs = full->cpuTimeMs;
        entry.residentBytes = detail->residentBytes;
        entry.virtualBytes = detail->virtualBytes;
        entry.ioReadBytes = detail->diskReadBytes;
        entry.ioWriteBytes = detail->diskWrittenBytes;
        entry.ioSemantics = IoSemantics::Storage;
        snapshot.processes.push_back(std::move(entry));
      }
    }
  }

  std::stable_sort(snapshot.processes.begin(), snapshot.processes.end(),
                   [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  if (state.sequence != std::numeric_limits<std::uint64_t>::max()) ++state.sequence;
  snapshot.sequence = state.sequence;
  snapshot.sampledAtUnixMs = wall_clock_ms();
  const auto finished = Clock::now();
  snapshot.collectionDurationMicros =
      finished > started
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(finished - started).count())
          : 0;
  snapshot.scannedProcessCount = tree.scannedCount;
  snapshot.retainedProcessCount = snapshot.processes.size();
  snapshot.inaccessibleProcessCount =
      tree.retained.size() > snapshot.processes.size() ? tree.retained.size() - snapshot.processes.size() : 0;
  snapshot.requestId = std::move(request_id);
  snapshot.externalProcesses = std::move(tree.externalMatches);
  return snapshot;
}

}  // namespace monitor
