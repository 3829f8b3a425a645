// The process-table facility on macOS: libproc and sysctl. What the calls
// give is turned into readings by process_readings.cpp, which every
// platform compiles and tests.
#include <libproc.h>
#include <mach/mach_time.h>
#include <sys/proc_info.h>
#include <sys/resource.h>
#include <sys/sysctl.h>
#include <time.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cpu_percent.hpp"
#include "process_readings.hpp"
#include "process_table.hpp"

namespace monitor::sampling {

namespace {

using namespace macos;

// A monotonic clock that does not advance while the system sleeps.
std::uint64_t uptime_ns() { return clock_gettime_nsec_np(CLOCK_UPTIME_RAW); }

// If the call fails, `now` stays zero and run_time_sec then reports a run time of 0 for a process
// with a later start.
std::int64_t wall_clock_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// Every pid that `list` gives, growing the buffer until the answer fits.
template <class List>
std::vector<pid_t> list_pids(List list) {
  // `list` must return a count of pids, not bytes, or a negative number on failure, which gives an
  // empty vector. A completely full buffer may have been cut short, so only a smaller count is
  // accepted: 1024 pids in the first buffer lead to another call with room for 2048.
  std::vector<pid_t> pids(1024);
  for (;;) {
    const int n = list(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < pids.size()) {
      pids.resize(static_cast<std::size_t>(n));
      return pids;
    }
    pids.resize(pids.size() * 2);
  }
}

// Keeps one entry per pid across refreshes, because CPU percentages and thread states depend on an
// earlier sighting. Each refresh takes a new generation number, refresh_one stamps it on the
// entries it could read, and end_refresh then erases those with an older stamp. A refresh that
// skipped the last step would leave exited processes in the table.
class MacProcessTable final : public ProcessTable {
 public:
  MacProcessTable() {
    mach_timebase_info_data_t base{};
    if (mach_timebase_info(&base) == KERN_SUCCESS) timebase_ = base;
    int mib[2] = {CTL_KERN, KERN_ARGMAX};
    int argmax = 0;
    std::size_t size = sizeof argmax;
    // If the limit cannot be read, `args_` stays empty; argument_block then gives nothing, and
    // names come from proc_pidpath instead.
    if (sysctl(mib, 2, &argmax, &size, nullptr, 0) == 0 && argmax > 0) args_.resize(static_cast<std::size_t>(argmax));
  }

  void refresh_all(Readings readings) override {
    const std::uint64_t generation = ++generation_;
    for (pid_t pid : list_pids([](pid_t* buf, int bytes) { return proc_listallpids(buf, bytes); })) {
      if (pid > 0) refresh_one(static_cast<std::uint32_t>(pid), readings, generation);
    }
    end_refresh(generation);
    // Counted after the sweep, so exited processes are not included. A failed listing gives no
    // pids, which empties the table and makes this 0.
    system_count_ = entries_.size();
  }

  // Nothing here tells an idle process: every process is read whole.
  void refresh_pids(std::span<const std::uint32_t> pids, Readings readings, std::span<const std::uint32_t>) override {
    const std::uint64_t generation = ++generation_;
    for (std::uint32_t pid : pids) refresh_one(pid, readings, generation);
    end_refresh(generation);
  }

  bool refresh_descendants(std::span<const std::uint32_t> roots, Readings readings, bool scan_all) override {
    const std::uint64_t generation = ++generation_;
    std::deque<std::uint32_t> queue(roots.begin(), roots.end());
    // This first walk must finish before the scan below, which recognises a missed child by its
    // parent already carrying the current generation.
    walk_children(queue, readings, generation);
    if (scan_all) {
      // Processes whose parent was reached but that the children lists
      // missed while they were being created; and the system's count.
      const auto pids = list_pids([](pid_t* buf, int bytes) { return proc_listallpids(buf, bytes); });
      system_count_ = static_cast<std::size_t>(std::count_if(pids.begin(), pids.end(), [](pid_t pid) { return pid > 0; }));
      for (pid_t pid : pids) {
        if (pid <= 0 || reached(static_cast<std::uint32_t>(pid), generation)) continue;
        const auto b = basics(pid);
        if (!b) continue;
        auto parent = entries_.find(b->ppid);
        // The start times guard against a reused parent pid: a process started at 1500000 is not
        // taken as the child of one started at 2000000, while equal starts are accepted. The queue
        // is walked only after the loop, so descendants of a process found here come from its
        // children list.
        if (parent != entries_.end() && parent->second.generation == generation &&
            b->startMicros >= parent->second.info.startIdentity) {
          queue.push_back(static_cast<std::uint32_t>(pid));
        }
      }
      walk_children(queue, readings, generation);
    }
    end_refresh(generation);
    return true;
  }

  std::size_t count() const override { return entries_.size(); }
  std::optional<std::size_t> system_count() const override { return system_count_; }

  void for_each(const std::function<void(const ProcessInfo&)>& visit) const override {
    for (const auto& [pid, entry] : entries_) visit(entry.info);
  }

  // The pointer leads into the table: later refreshes update the entry in place, and it dangles
  // once the process is erased.
  const ProcessInfo* find(std::uint32_t pid) const override {
    auto it = entries_.find(pid);
    return it == entries_.end() ? nullptr : &it->second.info;
  }

 private:
  struct Entry {
    ProcessInfo info;                     // startIdentity tells a reused pid apart
    bool seenBefore = false;              // thread run states are read from the second sighting on
    std::optional<std::uint64_t> cpuNs;   // at the previous CPU reading
    std::uint64_t cpuReadAt = 0;          // uptime when it was taken
    // The last refresh that read this process.
    std::uint64_t generation = 0;
  };

  // What the kernel tells of any process, whoever owns it: parent, status
  // and start. xnu refuses the full BSD record of other users' processes
  // (launchd, WindowServer, root's daemons, setuid programs); their short
  // record and the kernel's process list still give these.
  struct Basics {
    std::uint32_t ppid = 0;
    std::optional<std::uint32_t> status;  // none: no BSD record could be read
    std::uint64_t startSec = 0;
    std::uint64_t startMicros = 0;  // seconds and microseconds, as one number
  };

  std::optional<Basics> basics(pid_t pid) {
    proc_bsdinfo bsd{};
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bsd, sizeof bsd) == sizeof bsd) {
      // The combined start serves as the identity: 1700000000 s and 123456 us become
      // 1700000000123456.
      return Basics{bsd.pbi_ppid, bsd.pbi_status, bsd.pbi_start_tvsec, bsd.pbi_start_tvsec * 1000000 + bsd.pbi_start_tvusec};
    }
    kinfo_proc kernel{};
    std::size_t size = sizeof kernel;
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    // A pid that no longer exists can yield success with no bytes written, so the size has to be
    // checked as well as the result.
    if (sysctl(mib, 4, &kernel, &size, nullptr, 0) != 0 || size != sizeof kernel) return std::nullopt;
    const timeval start = kernel.kp_proc.p_starttime;
    Basics b{static_cast<std::uint32_t>(kernel.kp_eproc.e_ppid), std::nullopt, static_cast<std::uint64_t>(start.tv_sec),
             static_cast<std::uint64_t>(start.tv_sec) * 1000000 + static_cast<std::uint64_t>(start.tv_usec)};
    proc_bsdshortinfo brief{};
    // The short record has no start time, which is why the kernel's list is read first. If this
    // call fails, the parent from that list stands and the status stays empty, shown as
    // "Unknown(0)".
    if (proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &brief, sizeof brief) == sizeof brief) {
      b.ppid = brief.pbsi_ppid;
      b.status = brief.pbsi_status;
    }
    return b;
  }

  bool reached(std::uint32_t pid, std::uint64_t generation) const {
    auto it = entries_.find(pid);
    return it != entries_.end() && it->second.generation == generation;
  }

  void end_refresh(std::uint64_t generation) {
    std::erase_if(entries_, [&](const auto& item) { return item.second.generation != generation; });
  }

  // All processes share the one buffer `args_`. That works because parse_argument_block copies the
  // strings out before the next call overwrites them.
  std::optional<ArgumentBlock> argument_block(pid_t pid) {
    if (args_.empty()) return std::nullopt;
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    std::size_t size = args_.size();
    if (sysctl(mib, 3, args_.data(), &size, nullptr, 0) != 0) return std::nullopt;
    return parse_argument_block(std::span<const char>(args_.data(), std::min(size, args_.size())));
  }

  // The executable's path, from the argument block or else proc_pidpath.
  std::optional<std::string> executable_path(pid_t pid, const std::optional<ArgumentBlock>& block) {
    if (block && !block->executablePath.empty()) return block->executablePath;
    char path[PROC_PIDPATHINFO_MAXSIZE];
    const int n = proc_pidpath(pid, path, sizeof path);
    if (n <= 0) return std::nullopt;
    return std::string(path, static_cast<std::size_t>(n));
  }

  std::optional<std::int32_t> thread_run_state(pid_t pid) {
    std::uint64_t thread = 0;
    // There is room for a single thread handle, so a process with many threads is judged by the
    // first one listed. Fewer than 8 bytes back means that no handle was given.
    if (proc_pidinfo(pid, PROC_PIDLISTTHREADS, 0, &thread, sizeof thread) < static_cast<int>(sizeof thread)) {
      return std::nullopt;
    }
    proc_threadinfo info{};
    if (proc_pidinfo(pid, PROC_PIDTHREADINFO, thread, &info, sizeof info) != sizeof info) return std::nullopt;
    return info.pth_run_state;
  }

  // Returns null when the process cannot be read. Its entry, if one remains, then keeps its old
  // generation and is removed by end_refresh.
  Entry* refresh_one(std::uint32_t pid, Readings readings, std::uint64_t generation) {
    const auto id = static_cast<pid_t>(pid);
    const auto b = basics(id);
    if (!b) return nullptr;

    auto it = entries_.find(pid);
    // The same pid with another start is a new process. Erasing the entry also drops its CPU
    // baseline and `seenBefore`, which must not carry over.
    if (it != entries_.end() && it->second.info.startIdentity != b->startMicros) {
      entries_.erase(it);
      it = entries_.end();
    }
    std::optional<ArgumentBlock> block;
    if (it == entries_.end()) {
      // A process enters only when the path of its executable can be
      // learned; proc_pidpath gives it for any user's process.
      block = argument_block(id);
      const auto path = executable_path(id, block);
      if (!path) return nullptr;
      Entry fresh;
      fresh.info.pid = pid;
      fresh.info.startTimeSec = b->startSec;
      fresh.info.startIdentity = b->startMicros;
      fresh.info.name = std::string(file_name(*path));
      it = entries_.emplace(pid, std::move(fresh)).first;
    }
    Entry& entry = it->second;
    ProcessInfo& info = entry.info;
    entry.generation = generation;
    info.parent = b->ppid;
    const bool running = b->status == 2u;
    // Status 2 is refined by the thread's run state, at the cost of two more kernel calls. A first
    // sighting skips them and reads "Run"; at the next, run state 3 gives "Sleep". `seenBefore`
    // must therefore be set only after this line.
    info.status = status_word(b->status, running && entry.seenBefore ? thread_run_state(id) : std::nullopt);
    entry.seenBefore = true;
    info.runTimeSec = run_time_sec(wall_clock_seconds(), info.startTimeSec);

    if (readings & (kReadCpu | kReadMemory)) {
      proc_taskinfo task{};
      // One call serves both CPU and memory. On failure the memory figures become 0 rather than
      // keeping old values.
      const bool read = proc_pidinfo(id, PROC_PIDTASKINFO, 0, &task, sizeof task) == sizeof task;
      if (readings & kReadCpu) read_cpu(entry, read ? std::optional(task.pti_total_user + task.pti_total_system) : std::nullopt);
      if (readings & kReadMemory) {
        info.residentBytes = read ? task.pti_resident_size : 0;
        info.virtualBytes = read ? task.pti_virtual_size : 0;
      }
    }
    if (readings & kReadDiskIo) {
      rusage_info_v2 usage{};
      const bool read = proc_pid_rusage(id, RUSAGE_INFO_V2, reinterpret_cast<rusage_info_t*>(&usage)) == 0;
      info.diskReadBytes = read ? usage.ri_diskio_bytesread : 0;
      info.diskWrittenBytes = read ? usage.ri_diskio_byteswritten : 0;
    }
    if (readings & kReadArguments) {
      // A newly entered process already has its block from the path lookup, so it is not fetched
      // twice.
      if (!block) block = argument_block(id);
      info.arguments = block ? std::move(block->arguments) : std::vector<std::string>();
    }
    return &entry;
  }

  // The percentage is 0 on a first reading, on a failed one and when CPU time has not advanced. A
  // failed reading leaves the baseline and `cpuTimeMs` alone, so the next difference covers the
  // whole longer interval.
  void read_cpu(Entry& entry, std::optional<std::uint64_t> units) {
    ProcessInfo& info = entry.info;
    info.cpuPercent = 0;
    if (!units) return;
    // With a timebase of 125/3, 24000 units are 1000000 ns, or 1 ms.
    const std::uint64_t ns = units_to_ns(*units, timebase_.numer, timebase_.denom);
    const std::uint64_t now = uptime_ns();
    info.cpuTimeMs = ns / 1000000;
    // The comparison also keeps the unsigned subtraction below from wrapping.
    if (entry.cpuNs && ns > *entry.cpuNs) {
      info.cpuPercent = cpu_percent(std::chrono::nanoseconds(ns - *entry.cpuNs),
                                    std::chrono::nanoseconds(now - entry.cpuReadAt));
    }
    entry.cpuNs = ns;
    entry.cpuReadAt = now;
  }

  // Walks breadth first and empties the queue. Pids already stamped with this generation are
  // skipped, so overlapping roots or repeated children are read once and the walk ends. The
  // children of a process that cannot be read are not followed.
  void walk_children(std::deque<std::uint32_t>& queue, Readings readings, std::uint64_t generation) {
    while (!queue.empty()) {
      const std::uint32_t pid = queue.front();
      queue.pop_front();
      if (reached(pid, generation) || refresh_one(pid, readings, generation) == nullptr) continue;
      for (pid_t child : list_pids([pid](pid_t* buf, int bytes) {
             return proc_listchildpids(static_cast<pid_t>(pid), buf, bytes);
           })) {
        if (child > 0) queue.push_back(static_cast<std::uint32_t>(child));
      }
    }
  }

  // One to one, taking units as nanoseconds, unless the constructor learns the real ratio.
  mach_timebase_info_data_t timebase_{1, 1};
  std::optional<std::size_t> system_count_;
  std::vector<char> args_;  // one argument block
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::uint64_t generation_ = 0;
};

}  // namespace

std::unique_ptr<ProcessTable> make_platform_process_table() { return std::make_unique<MacProcessTable>(); }

// On macOS no reason is ever reported.
std::optional<std::string> process_table_unavailable() { return std::nullopt; }

}  // namespace monitor::sampling
