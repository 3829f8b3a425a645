// The process-table facility on Linux, read from /proc.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "proc_files.hpp"
#include "process_table.hpp"

namespace monitor::sampling {

namespace {

using namespace linux_proc;
using Clock = std::chrono::steady_clock;

constexpr auto kMinCpuInterval = std::chrono::milliseconds(200);

std::string status_word(char state) {
  switch (state) {
    case 'R': return "Run";
    case 'S': return "Sleep";
    case 'D': return "UninterruptibleDiskSleep";
    case 'Z': return "Zombie";
    case 'T': return "Stop";
    case 't': return "Tracing";
    case 'X':
    case 'x': return "Dead";
    case 'K': return "Wakekill";
    case 'W': return "Waking";
    case 'P': return "Parked";
    case 'I': return "Idle";
    default: return "Unknown(" + std::to_string(static_cast<unsigned char>(state)) + ")";
  }
}

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::uint64_t wall_clock_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0;
}

std::vector<std::string> split_arguments(const std::string& cmdline) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    arguments.emplace_back(cmdline, start, end - start);
    start = end + 1;
  }
  return arguments;
}

class LinuxProcessTable final : public ProcessTable {
 public:
  LinuxProcessTable() : proc_(open_proc()), ticks_per_second_(clock_ticks_per_second()) {
    const long page = ::sysconf(_SC_PAGESIZE);
    page_size_ = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
    // Refreshes keep each process's stat file (and, for a process of one
    // thread, its children file) open and re-read it with one pread, which
    // costs half of opening it again. Half of the descriptor limit may go
    // to that; past it files are opened per read.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      fd_budget_ = static_cast<std::size_t>(limit.rlim_cur / 2);
    } else {
      fd_budget_ = 4096;
    }
    // Kernels built without CONFIG_PROC_CHILDREN have no children files.
    children_lists_ = proc_.valid() && ::faccessat(proc_.get(), "thread-self/children", F_OK, 0) == 0;
  }

  void refresh_all(Readings readings) override {
    const std::uint64_t generation = begin_refresh(true);
    std::vector<std::uint32_t> pids;
    if (!list_pids(proc_.get(), pids)) {
      // The system's processes cannot be listed: every process is unseen.
      pids.clear();
    }
    for (std::uint32_t pid : pids) refresh_one(pid, readings, generation, true);
    end_refresh(generation);
  }

  void refresh_pids(std::span<const std::uint32_t> pids, Readings readings) override {
    const std::uint64_t generation = begin_refresh(false);
    for (std::uint32_t pid : pids) refresh_one(pid, readings, generation);
    end_refresh(generation);
  }

  bool refresh_descendants(std::span<const std::uint32_t> roots, Readings readings, bool scan_all) override {
    if (!children_lists_) return false;
    const std::uint64_t generation = begin_refresh(scan_all);
    std::deque<std::uint32_t> queue(roots.begin(), roots.end());
    walk_children(queue, readings, generation);
    if (scan_all) find_missed_descendants(readings, generation);
    end_refresh(generation);
    return true;
  }

  std::size_t count() const override { return entries_.size(); }

  void for_each(const std::function<void(const ProcessInfo&)>& visit) const override {
    for (const auto& [pid, entry] : entries_) visit(entry.info);
  }

  const ProcessInfo* find(std::uint32_t pid) const override {
    auto it = entries_.find(pid);
    return it == entries_.end() ? nullptr : &it->second.info;
  }

 private:
  struct Entry {
    ProcessInfo info;
    std::uint64_t startTicks = 0;           // tells a reused pid apart
    std::uint32_t threads = 0;              // at the last reading
    std::optional<std::uint64_t> cpuTicks;  // at the previous CPU reading
    Clock::time_point cpuReadAt;            // when that reading was taken
    std::uint64_t generation = 0;
    UniqueFd stat;                          // kept open between refreshes
    UniqueFd children;                      // the main task's, kept open
  };

  std::uint64_t begin_refresh(bool reread_boot_time) {
    now_sec_ = wall_clock_seconds();
    // Start times need the boot time. It moves only when the wall clock is
    // set, and matters only for processes seen for the first time.
    if ((reread_boot_time || !boot_time_sec_) && proc_.valid() && read_file_at(proc_.get(), "stat", scratch_)) {
      if (const auto stat = parse_system_stat(scratch_)) boot_time_sec_ = stat->bootTimeSec;
    }
    return ++generation_;
  }

  void end_refresh(std::uint64_t generation) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.generation == generation) {
        ++it;
      } else {
        forget_fds(it->second);
        it = entries_.erase(it);
      }
    }
  }

  void release(UniqueFd& fd) {
    if (!fd.valid()) return;
    fd = UniqueFd();
    --kept_fds_;
  }

  void forget_fds(Entry& entry) {
    release(entry.stat);
    release(entry.children);
  }

  // Reads a /proc file into `buf`, through `kept` when it is open; opens it
  // otherwise and keeps it in `kept` when `keep` and the budget allow. A kept
  // descriptor belongs to the process it was opened for: once that process
  // is gone it fails, even if the pid was reused.
  bool read_proc(const char* path, UniqueFd* kept, bool keep, std::string_view& text, char* buf, std::size_t size) {
    if (kept != nullptr && kept->valid()) {
      const ssize_t n = ::pread(kept->get(), buf, size, 0);
      if (n >= 0) {
        text = std::string_view(buf, static_cast<std::size_t>(n));
        return true;
      }
      release(*kept);
    }
    UniqueFd fd(::openat(proc_.get(), path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    ssize_t n;
    do {
      n = ::read(fd.get(), buf, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    text = std::string_view(buf, static_cast<std::size_t>(n));
    if (keep && kept != nullptr && kept_fds_ < fd_budget_) {
      *kept = std::move(fd);
      ++kept_fds_;
    }
    return true;
  }

  std::string learn_name(std::uint32_t pid, const PidStat& stat) {
    char path[64];
    char target[4096];
    const ssize_t n = ::readlinkat(proc_.get(), pid_path(path, pid, "exe"), target, sizeof target);
    if (n > 0) {
      std::string_view exe(target, static_cast<std::size_t>(n));
      if (exe.ends_with(" (deleted)")) exe.remove_suffix(10);
      return std::string(file_name(exe));
    }
    if (read_file_at(proc_.get(), pid_path(path, pid, "cmdline"), scratch_) && !scratch_.empty() &&
        scratch_.front() != '\0') {
      return std::string(file_name(std::string_view(scratch_.c_str())));
    }
    return stat.comm;
  }

  // Refreshes one process; the entry, or nothing when it is gone, cannot be
  // read or is a kernel thread. `keep` keeps its stat file open.
  Entry* refresh_one(std::uint32_t pid, Readings readings, std::uint64_t generation, bool keep = false) {
    if (!proc_.valid()) return nullptr;
    auto it = entries_.find(pid);
    char path[64];
    std::string_view text;
    // A new process's stat file is kept in `spare_` until it has an entry.
    UniqueFd& kept = it == entries_.end() ? spare_ : it->second.stat;
    if (!read_proc(pid_path(path, pid, "stat"), &kept, keep, text, stat_buf_, sizeof stat_buf_) || text.empty()) {
      release(spare_);
      return nullptr;
    }
    const auto stat = parse_pid_stat(text);
    // Kernel threads have no executable and stay out of the table.
    if (!stat || (stat->flags & kKernelThreadFlag) != 0) {
      release(spare_);
      return nullptr;
    }

    if (it != entries_.end() && it->second.startTicks != stat->starttime) {
      forget_fds(it->second);
      entries_.erase(it);
      it = entries_.end();
    }
    if (it == entries_.end()) {
      Entry fresh;
      fresh.info.pid = pid;
      fresh.startTicks = stat->starttime;
      fresh.info.startTimeSec = boot_time_sec_.value_or(0) + stat->starttime / ticks_per_second_;
      if (readings & kReadName) fresh.info.name = learn_name(pid, *stat);
      fresh.stat = std::move(spare_);
      it = entries_.emplace(pid, std::move(fresh)).first;
    }
    Entry& entry = it->second;
    ProcessInfo& info = entry.info;
    entry.generation = generation;
    entry.threads = stat->num_threads;
    info.parent = stat->ppid > 0 ? static_cast<std::uint32_t>(stat->ppid) : 0;
    info.status = status_word(stat->state);
    info.runTimeSec = now_sec_ > info.startTimeSec ? now_sec_ - info.startTimeSec : 0;

    if (readings & kReadCpu) read_cpu(entry, stat->utime + stat->stime);
    if (readings & kReadMemory) read_memory(pid, info);
    if (readings & kReadArguments) {
      info.arguments.clear();
      if (read_file_at(proc_.get(), pid_path(path, pid, "cmdline"), scratch_)) {
        info.arguments = split_arguments(scratch_);
      }
    }
    if (readings & kReadDiskIo) read_io(pid, info);
    return &entry;
  }

  // CPU use since this process's own previous reading, over the time since
  // that reading: processes refreshed at different moments each keep their
  // own baseline.
  void read_cpu(Entry& entry, std::uint64_t ticks) {
    ProcessInfo& info = entry.info;
    const auto now = Clock::now();
    info.cpuTimeMs = ticks * 1000 / ticks_per_second_;
    info.cpuPercent = 0;
    if (entry.cpuTicks && ticks > *entry.cpuTicks) {
      const auto elapsed = std::max<Clock::duration>(now - entry.cpuReadAt, kMinCpuInterval);
      const double seconds = static_cast<double>(ticks - *entry.cpuTicks) / static_cast<double>(ticks_per_second_);
      info.cpuPercent = static_cast<float>(100.0 * seconds / std::chrono::duration<double>(elapsed).count());
    }
    entry.cpuTicks = ticks;
    entry.cpuReadAt = now;
  }

  void read_memory(std::uint32_t pid, ProcessInfo& info) {
    char path[64];
    info.residentBytes = 0;
    info.virtualBytes = 0;
    if (!read_file_at(proc_.get(), pid_path(path, pid, "statm"), scratch_)) return;
    if (const auto statm = parse_pid_statm(scratch_)) {
      info.residentBytes = statm->residentPages * page_size_;
      info.virtualBytes = statm->sizePages * page_size_;
    }
  }

  void read_io(std::uint32_t pid, ProcessInfo& info) {
    char path[64];
    info.diskReadBytes = 0;
    info.diskWrittenBytes = 0;
    if (!read_file_at(proc_.get(), pid_path(path, pid, "io"), scratch_)) return;
    const auto value_of = [&](std::string_view key) -> std::uint64_t {
      const std::size_t at = scratch_.find(key);
      if (at == std::string::npos) return 0;
      return std::strtoull(scratch_.c_str() + at + key.size(), nullptr, 10);
    };
    info.diskReadBytes = value_of("\nread_bytes: ");
    info.diskWrittenBytes = value_of("\nwrite_bytes: ");
  }

  // The children of every task of a process. A process of one thread has
  // one children file, kept open; the tasks of others are listed anew each
  // time, since threads come and go.
  void read_children(std::uint32_t pid, Entry& entry, std::vector<std::uint32_t>& children) {
    char path[96];
    std::string_view text;
    if (entry.threads <= 1) {
      std::snprintf(path, sizeof path, "%u/task/%u/children", pid, pid);
      if (read_proc(path, &entry.children, true, text, list_buf_, sizeof list_buf_)) read_pid_list(path, text, children);
      return;
    }
    release(entry.children);
    std::snprintf(path, sizeof path, "%u/task", pid);
    UniqueFd task(::openat(proc_.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    tids_.clear();
    if (!task.valid() || !list_pids(task.get(), tids_)) return;
    for (std::uint32_t tid : tids_) {
      std::snprintf(path, sizeof path, "%u/task/%u/children", pid, tid);
      if (read_proc(path, nullptr, false, text, list_buf_, sizeof list_buf_)) read_pid_list(path, text, children);
    }
  }

  // A children file longer than the buffer is read whole.
  void read_pid_list(const char* path, std::string_view text, std::vector<std::uint32_t>& children) {
    if (text.size() == sizeof list_buf_ && read_file_at(proc_.get(), path, scratch_)) text = scratch_;
    parse_pid_list(text, children);
  }

  // Breadth first from the queued pids through the children files; each
  // process is refreshed once.
  void walk_children(std::deque<std::uint32_t>& queue, Readings readings, std::uint64_t generation) {
    std::vector<std::uint32_t> children;
    while (!queue.empty()) {
      const std::uint32_t pid = queue.front();
      queue.pop_front();
      auto it = entries_.find(pid);
      if (it != entries_.end() && it->second.generation == generation) continue;
      Entry* entry = refresh_one(pid, readings, generation, true);
      if (entry == nullptr) continue;
      children.clear();
      read_children(pid, *entry, children);
      queue.insert(queue.end(), children.begin(), children.end());
    }
  }

  // Lists every process and reads the parent of those not seen before, to
  // find descendants of the reached processes that the children files
  // missed. Processes found outside the tree are remembered by pid, so that
  // a later scan reads only processes new to it.
  void find_missed_descendants(Readings readings, std::uint64_t generation) {
    std::vector<std::uint32_t> pids;
    if (!list_pids(proc_.get(), pids)) return;
    const std::unordered_set<std::uint32_t> listed(pids.begin(), pids.end());
    std::erase_if(outside_, [&](std::uint32_t pid) { return !listed.contains(pid); });
    std::deque<std::uint32_t> missed;
    for (std::uint32_t pid : pids) {
      if (outside_.contains(pid)) continue;
      auto it = entries_.find(pid);
      if (it != entries_.end() && it->second.generation == generation) continue;
      char path[64];
      std::string_view text;
      if (!read_proc(pid_path(path, pid, "stat"), nullptr, false, text, stat_buf_, sizeof stat_buf_)) continue;
      const auto stat = parse_pid_stat(text);
      if (!stat) continue;
      auto parent = entries_.find(stat->ppid > 0 ? static_cast<std::uint32_t>(stat->ppid) : 0);
      if (parent != entries_.end() && parent->second.generation == generation &&
          stat->starttime >= parent->second.startTicks) {
        missed.push_back(pid);
      } else {
        outside_.insert(pid);
      }
    }
    walk_children(missed, readings, generation);
  }

  UniqueFd proc_;
  const std::uint64_t ticks_per_second_;
  std::uint64_t page_size_ = 4096;
  bool children_lists_ = false;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::unordered_set<std::uint32_t> outside_;  // pids the last scan found outside the tree
  std::uint64_t generation_ = 0;
  std::uint64_t now_sec_ = 0;
  std::optional<std::uint64_t> boot_time_sec_;

  std::size_t fd_budget_ = 0;
  std::size_t kept_fds_ = 0;
  UniqueFd spare_;  // a stat file opened for a process not yet in the table

  std::string scratch_;              // reused file buffer
  std::vector<std::uint32_t> tids_;  // reused task list
  char stat_buf_[4096];              // one stat record
  char list_buf_[4096];              // one children file
};

}  // namespace

std::unique_ptr<ProcessTable> make_platform_process_table() { return std::make_unique<LinuxProcessTable>(); }

}  // namespace monitor::sampling
