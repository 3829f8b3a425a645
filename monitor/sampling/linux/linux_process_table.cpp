// The process-table facility on Linux, read from /proc.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <unordered_map>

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
    // Full refreshes keep each process's stat file open and re-read it with
    // one pread, which costs half of opening it again. Half of the
    // descriptor limit may go to that; past it files are opened per read.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      fd_budget_ = static_cast<std::size_t>(limit.rlim_cur / 2);
    } else {
      fd_budget_ = 4096;
    }
  }

  void refresh_all(Readings readings) override {
    const std::uint64_t generation = begin_refresh(readings);
    std::vector<std::uint32_t> pids;
    if (!list_pids(proc_.get(), pids)) {
      // The system's processes cannot be listed: every process is unseen.
      entries_.clear();
      return;
    }
    for (std::uint32_t pid : pids) refresh_one(pid, readings, generation, true);
    end_refresh(generation);
  }

  void refresh_pids(std::span<const std::uint32_t> pids, Readings readings) override {
    const std::uint64_t generation = begin_refresh(readings);
    for (std::uint32_t pid : pids) refresh_one(pid, readings, generation);
    end_refresh(generation);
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
    std::uint64_t startTicks = 0;            // tells a reused pid apart
    std::optional<std::uint64_t> cpuTicks;   // at the previous CPU reading
    std::uint64_t generation = 0;
    UniqueFd stat;                           // kept open between full refreshes
  };

  std::uint64_t begin_refresh(Readings readings) {
    now_sec_ = wall_clock_seconds();
    read_system_stat(readings & kReadCpu);
    return ++generation_;
  }

  void end_refresh(std::uint64_t generation) {
    std::erase_if(entries_, [&](const auto& item) {
      if (item.second.generation == generation) return false;
      if (item.second.stat.valid()) --kept_fds_;
      return true;
    });
  }

  // Reads /proc/<pid>/stat into `text`, through the entry's kept descriptor
  // when it has one. A kept descriptor belongs to the process it was opened
  // for: once that process is gone it fails, even if the pid was reused.
  // `fd` receives a freshly opened descriptor, if one was opened.
  bool read_stat(std::uint32_t pid, Entry* entry, std::string_view& text, UniqueFd& fd) {
    if (entry != nullptr && entry->stat.valid()) {
      const ssize_t n = ::pread(entry->stat.get(), stat_buf_, sizeof stat_buf_, 0);
      if (n > 0) {
        text = std::string_view(stat_buf_, static_cast<std::size_t>(n));
        return true;
      }
      entry->stat = UniqueFd();
      --kept_fds_;
    }
    char path[64];
    fd = UniqueFd(::openat(proc_.get(), pid_path(path, pid, "stat"), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    ssize_t n;
    do {
      n = ::read(fd.get(), stat_buf_, sizeof stat_buf_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    text = std::string_view(stat_buf_, static_cast<std::size_t>(n));
    return true;
  }

  // Boot time always (start times need it); the CPU clock only for CPU
  // readings, and measured anew only when 200 ms have passed since the last
  // measurement.
  void read_system_stat(bool cpu) {
    if (boot_time_sec_ && !cpu) return;
    const auto now = Clock::now();
    if (boot_time_sec_ && cpu_measured_at_ && now - *cpu_measured_at_ < kMinCpuInterval) return;
    if (!proc_.valid() || !read_file_at(proc_.get(), "stat", scratch_)) return;
    const auto stat = parse_system_stat(scratch_);
    if (!stat) return;
    boot_time_sec_ = stat->bootTimeSec;
    if (!cpu) return;
    if (last_cpu_total_ && stat->cpuTicksTotal >= *last_cpu_total_) {
      const double ticks = static_cast<double>(stat->cpuTicksTotal - *last_cpu_total_) / stat->cpuCount;
      elapsed_sec_ = std::max(ticks / static_cast<double>(ticks_per_second_), 0.2);
    }
    last_cpu_total_ = stat->cpuTicksTotal;
    cpu_measured_at_ = now;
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

  void refresh_one(std::uint32_t pid, Readings readings, std::uint64_t generation, bool keep_stat = false) {
    if (!proc_.valid()) return;
    auto it = entries_.find(pid);
    std::string_view text;
    UniqueFd opened;
    if (!read_stat(pid, it == entries_.end() ? nullptr : &it->second, text, opened)) return;
    const auto stat = parse_pid_stat(text);
    // Kernel threads have no executable and stay out of the table.
    if (!stat || (stat->flags & kKernelThreadFlag) != 0) return;

    if (it != entries_.end() && it->second.startTicks != stat->starttime) {
      if (it->second.stat.valid()) --kept_fds_;
      entries_.erase(it);
      it = entries_.end();
    }
    if (it == entries_.end()) {
      Entry fresh;
      fresh.info.pid = pid;
      fresh.startTicks = stat->starttime;
      fresh.info.startTimeSec = boot_time_sec_.value_or(0) + stat->starttime / ticks_per_second_;
      fresh.info.name = learn_name(pid, *stat);
      it = entries_.emplace(pid, std::move(fresh)).first;
    }
    Entry& entry = it->second;
    ProcessInfo& info = entry.info;
    entry.generation = generation;
    if (keep_stat && opened.valid() && !entry.stat.valid() && kept_fds_ < fd_budget_) {
      entry.stat = std::move(opened);
      ++kept_fds_;
    }
    char path[64];
    info.parent = stat->ppid > 0 ? static_cast<std::uint32_t>(stat->ppid) : 0;
    info.status = status_word(stat->state);
    info.runTimeSec = now_sec_ > info.startTimeSec ? now_sec_ - info.startTimeSec : 0;

    if (readings & kReadCpu) {
      const std::uint64_t ticks = stat->utime + stat->stime;
      info.cpuTimeMs = ticks * 1000 / ticks_per_second_;
      info.cpuPercent = 0;
      if (entry.cpuTicks && ticks > *entry.cpuTicks) {
        const double seconds = static_cast<double>(ticks - *entry.cpuTicks) / static_cast<double>(ticks_per_second_);
        info.cpuPercent = static_cast<float>(100.0 * seconds / elapsed_sec_);
      }
      entry.cpuTicks = ticks;
    }
    if (readings & kReadMemory) {
      info.virtualBytes = stat->vsize;
      info.residentBytes = stat->rss * page_size_;
    }
    if (readings & kReadArguments) {
      info.arguments.clear();
      if (read_file_at(proc_.get(), pid_path(path, pid, "cmdline"), scratch_)) {
        info.arguments = split_arguments(scratch_);
      }
    }
    if (readings & kReadDiskIo) read_io(pid, info);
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

  UniqueFd proc_;
  const std::uint64_t ticks_per_second_;
  std::uint64_t page_size_ = 4096;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::uint64_t generation_ = 0;
  std::uint64_t now_sec_ = 0;

  std::optional<std::uint64_t> boot_time_sec_;
  std::optional<std::uint64_t> last_cpu_total_;
  std::optional<Clock::time_point> cpu_measured_at_;
  double elapsed_sec_ = 0.2;  // seconds between the last two CPU clock readings

  std::size_t fd_budget_ = 0;
  std::size_t kept_fds_ = 0;

  std::string scratch_;  // reused file buffer
  char stat_buf_[4096];  // one stat record
};

}  // namespace

std::unique_ptr<ProcessTable> make_platform_process_table() { return std::make_unique<LinuxProcessTable>(); }

}  // namespace monitor::sampling
