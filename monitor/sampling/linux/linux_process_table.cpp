// The process-table facility on Linux, read from /proc.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "cpu_percent.hpp"
#include "linux_process_table.hpp"
#include "proc_files.hpp"
#include "process_table.hpp"

namespace monitor::sampling {

namespace {

using namespace linux_proc;
using Clock = std::chrono::steady_clock;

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

std::int64_t wall_clock_offset_ns() {
  timespec wall{};
  timespec boot{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  return (static_cast<std::int64_t>(wall.tv_sec) - boot.tv_sec) * 1'000'000'000 + (wall.tv_nsec - boot.tv_nsec);
}

std::vector<std::string> split_arguments(std::string_view cmdline) {
  // A program that rewrites its command line may leave it as one
  // space-joined string ended by a NUL (Chromium and Electron do, for every
  // child): with no NUL before the last, that string is split on spaces.
  if (cmdline.ends_with('\0')) cmdline.remove_suffix(1);
  const char separator = cmdline.find('\0') == std::string_view::npos && cmdline.find(' ') != std::string_view::npos ? ' ' : '\0';
  std::vector<std::string> arguments;
  if (cmdline.empty()) return arguments;
  for (std::size_t start = 0;;) {
    const std::size_t end = cmdline.find(separator, start);
    arguments.emplace_back(cmdline.substr(start, end - start));
    if (end == std::string_view::npos) return arguments;
    start = end + 1;
  }
}

std::uint64_t io_counter(std::string_view io, std::string_view key) {
  const std::size_t at = io.find(key);
  if (at == std::string_view::npos) return 0;
  std::uint64_t value = 0;
  for (std::size_t i = at + key.size(); i < io.size() && io[i] >= '0' && io[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(io[i] - '0');
  }
  return value;
}

// Refreshes keep the files of each process they read open and re-read them
// with one pread, which costs a third of opening, reading and closing them
// again. All tables of the program together keep all but 64 of the
// descriptors the open-file limit allows (the program opens a handful
// besides); past that, files are opened per read.
class KeptDescriptors {
 public:
  static bool take() {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used >= budget()) return false;
    } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
    return true;
  }
  static void give_back() { used_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  static std::size_t budget() {
    static const std::size_t budget = [] {
      rlimit limit{};
      constexpr rlim_t kSpare = 64;
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return static_cast<std::size_t>(limit.rlim_cur > kSpare ? limit.rlim_cur - kSpare : 0);
      }
      return std::size_t{4096};
    }();
    return budget;
  }
  static inline std::atomic<std::size_t> used_{0};
};

// A process to refresh in a walk, and the one whose children list named it
// (0: none).
struct Reached {
  std::uint32_t pid;
  std::uint32_t from;
};

class LinuxProcessTable final : public ProcessTable {
 public:
  LinuxProcessTable(BootTimeSource boot_time, TasksMadeSource tasks_made, ClockOffsetSource clock_offset)
      : proc_(open_proc()),
        ticks_per_second_(clock_ticks_per_second()),
        boot_time_source_(std::move(boot_time)),
        tasks_made_source_(std::move(tasks_made)),
        clock_offset_source_(clock_offset ? std::move(clock_offset) : ClockOffsetSource(wall_clock_offset_ns)) {
    const long page = ::sysconf(_SC_PAGESIZE);
    page_size_ = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
    // Kernels built without CONFIG_PROC_CHILDREN have no children files.
    children_lists_ = proc_.valid() && ::faccessat(proc_.get(), "thread-self/children", F_OK, 0) == 0;
  }

  // The kept files go back to the budget all tables share.
  ~LinuxProcessTable() override {
    for (auto& [pid, entry] : entries_) forget_fds(entry);
    release(system_stat_);
    release(spare_);
  }
  LinuxProcessTable(const LinuxProcessTable&) = delete;
  LinuxProcessTable& operator=(const LinuxProcessTable&) = delete;

  void refresh_all(Readings readings) override {
    const std::uint64_t generation = begin_refresh(true);
    std::vector<std::uint32_t> pids;
    if (!list_pids(proc_.get(), pids)) {
      // The system's processes cannot be listed: every process is unseen.
      pids.clear();
    }
    for (std::uint32_t pid : pids) refresh_one(pid, readings, generation);
    end_refresh(generation);
    system_count_ = entries_.size();
  }

  void refresh_pids(std::span<const std::uint32_t> pids, Readings readings,
                    std::span<const std::uint32_t> idle) override {
    const std::uint64_t generation = begin_refresh(false);
    for (std::uint32_t pid : pids) {
      const bool known_idle = entries_.contains(pid) && std::binary_search(idle.begin(), idle.end(), pid);
      refresh_one(pid, known_idle ? readings & kReadMemory : readings, generation);
    }
    end_refresh(generation);
  }

  bool refresh_descendants(std::span<const std::uint32_t> roots, Readings readings, bool scan_all) override {
    if (!children_lists_) return false;
    const std::uint64_t generation = begin_refresh(scan_all);
    // While the kernel has made no process or thread since the last walk,
    // no child can have been added to any children list: the walk takes the
    // lists it read last time. A process that ended or changed parents
    // on the way may have left orphans with a new parent in the tree: then
    // every reached process's list is read after all.
    const bool nothing_made = !tasks_made_since_last_walk() && !scan_all;
    reuse_children_ = nothing_made;
    tree_changed_ = false;
    std::deque<Reached> queue;
    for (std::uint32_t root : roots) queue.push_back({root, 0});
    walk_children(queue, readings, generation);
    reuse_children_ = false;
    if (nothing_made && tree_changed_) read_children_of_reached(readings, generation);
    if (scan_all) find_missed_descendants(readings, generation);
    end_refresh(generation);
    return true;
  }

  std::size_t count() const override { return entries_.size(); }
  std::optional<std::size_t> system_count() const override { return system_count_; }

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
    std::uint32_t threads = 0;              // at the last reading
    std::optional<std::uint64_t> cpuTicks;  // at the previous CPU reading
    Clock::time_point cpuReadAt;            // when that reading was taken
    std::uint64_t generation = 0;
    // Kept open between refreshes: a kept descriptor belongs to the process
    // it was opened for and fails once that process is gone, even if its
    // pid is reused.
    UniqueFd stat;
    UniqueFd schedstat;
    UniqueFd statm;
    UniqueFd io;
    UniqueFd cmdline;
    // Each task's children file, and the task folder that lists the tasks
    // (a process of one thread has only the main task's).
    UniqueFd tasks;
    std::unordered_map<std::uint32_t, UniqueFd> children;
    std::optional<std::vector<std::uint32_t>> childrenRead;  // what the files listed last time
    // The scheduler's run time (ns) read before the stat record was last
    // read, for a process of one thread; none when it was not.
    std::optional<std::uint64_t> ranNs;
    std::string comm;       // the stat record's name when the name was learnt
    std::uint64_t code = 0;  // and where the program's code started
  };

  std::uint64_t begin_refresh(bool reread_boot_time) {
    now_sec_ = wall_clock_seconds();
    // Wall-clock start times need the boot time, which moves only when the
    // wall clock is set; identities rest on the kernel's ticks, which
    // nothing moves. When it moved, every start time follows, as the
    // kernel's own listings of start times do. A step of the wall clock
    // shows at once as a jump of its distance from the boot clock (a
    // correction by slewing moves it by well under a millisecond a second).
    constexpr std::int64_t kStepNs = 5'000'000;
    const std::int64_t offset = clock_offset_source_();
    const bool stepped = clock_offset_ && std::llabs(offset - *clock_offset_) > kStepNs;
    clock_offset_ = offset;
    if (reread_boot_time || !boot_time_sec_ || stepped) {
      const auto boot = boot_time_source_();
      if (boot && boot != boot_time_sec_) {
        boot_time_sec_ = boot;
        for (auto& [pid, entry] : entries_) entry.info.startTimeSec = start_time_sec(entry.info.startIdentity);
      }
    }
    return ++generation_;
  }

  std::uint64_t start_time_sec(std::uint64_t start_ticks) const {
    return boot_time_sec_.value_or(0) + start_ticks / ticks_per_second_;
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

  static void release(UniqueFd& fd) {
    if (!fd.valid()) return;
    fd = UniqueFd();
    KeptDescriptors::give_back();
  }

  static void forget_fds(Entry& entry) {
    for (UniqueFd* fd : {&entry.stat, &entry.schedstat, &entry.statm, &entry.io, &entry.cmdline, &entry.tasks}) release(*fd);
    for (auto& [tid, fd] : entry.children) release(fd);
    entry.children.clear();
  }

  // How a /proc file ends. Most are made whole at each read, so a read
  // shorter than asked for is their end. A list file hands out one page of
  // records per read: it ends only where a read returns less than a page
  // by more than a record could fill (or nothing).
  enum class Ends { AtShortRead, AtPageShortOfARecord };

  std::optional<std::string_view> read_whole(int fd, Ends ends) {
    // The longest record of a list file: a pid and its separator.
    constexpr std::size_t kLongestRecord = 11;
    const auto complete = [&](std::size_t n, std::size_t asked) {
      return ends == Ends::AtShortRead ? n < asked : n == 0 || n + kLongestRecord < asked;
    };
    ssize_t n;
    do {
      n = ::pread(fd, buf_, sizeof buf_, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    if (complete(static_cast<std::size_t>(n), sizeof buf_)) return std::string_view(buf_, static_cast<std::size_t>(n));
    long_.assign(buf_, static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t used = long_.size();
      const std::size_t asked = std::max<std::size_t>(used, sizeof buf_);
      long_.resize(used + asked);
      do {
        n = ::pread(fd, long_.data() + used, asked, static_cast<off_t>(used));
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::nullopt;
      long_.resize(used + static_cast<std::size_t>(n));
      if (n == 0 || (ends == Ends::AtShortRead && static_cast<std::size_t>(n) < asked)) return std::string_view(long_);
    }
  }

  // Reads a /proc file relative to /proc, through `kept` when it is open;
  // opens it otherwise and keeps it in `kept` (if given) when the budget
  // allows. The text lives until the next read.
  std::optional<std::string_view> read_proc(const char* path, UniqueFd* kept, Ends ends = Ends::AtShortRead) {
    if (kept != nullptr && kept->valid()) {
      if (auto text = read_whole(kept->get(), ends)) return text;
      release(*kept);
    }
    UniqueFd fd(::openat(proc_.get(), path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    const auto text = read_whole(fd.get(), ends);
    if (text && kept != nullptr && KeptDescriptors::take()) *kept = std::move(fd);
    return text;
  }

  // A process of one thread that has not run since its last refresh can
  // have changed nothing that the stat record, its I/O counters or its
  // command line say: no exec, no CPU time, no I/O of its own, no new
  // thread, and no new state but one a waker gave it (woken, or continued,
  // and not run yet, it still shows its old state until it runs). Its
  // scheduler run time (one small read) tells; its memory is read anyway, as
  // reclaim shrinks it without its running. Only a process named by the
  // parent it had is taken as idle: one whose parent died is read whole.
  // The run time also tells the process from another given its pid since:
  // a kept file fails once its process is gone, and a pid reused by a child
  // of the same parent that has run exactly as many nanoseconds does not
  // happen. The entry, or nothing when the process ran (and is then read in
  // full, with the run time read before the stat record for next time).
  Entry* refresh_if_idle(Entry& entry, Readings readings, std::uint64_t generation, std::uint32_t from) {
    if ((readings & kReadCpu) == 0 || entry.threads != 1) return nullptr;
    char path[64];
    const auto text = read_proc(pid_path(path, entry.info.pid, "schedstat"), &entry.schedstat);
    const auto ran = text ? parse_run_time_ns(*text) : std::nullopt;
    const bool idle = ran && entry.ranNs == ran && from != 0 && from == entry.info.parent;
    entry.ranNs = ran;
    if (!idle) return nullptr;
    ProcessInfo& info = entry.info;
    entry.generation = generation;
    info.idle = true;
    info.runTimeSec = now_sec_ > info.startTimeSec ? now_sec_ - info.startTimeSec : 0;
    info.cpuPercent = 0;
    entry.cpuReadAt = Clock::now();
    if (readings & kReadMemory) read_memory(info.pid, entry);
    return &entry;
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
    if (const auto cmdline = read_proc(pid_path(path, pid, "cmdline"), nullptr);
        cmdline && !cmdline->empty() && cmdline->front() != '\0') {
      return std::string(file_name(cmdline->substr(0, cmdline->find('\0'))));
    }
    return stat.comm;
  }

  // Refreshes one process; the entry, or nothing when it is gone, cannot be
  // read or is a kernel thread. Its files stay open for the next refresh.
  // `from`: the process whose children list named it (0: none).
  Entry* refresh_one(std::uint32_t pid, Readings readings, std::uint64_t generation, std::uint32_t from = 0) {
    if (!proc_.valid()) return nullptr;
    auto it = entries_.find(pid);
    char path[64];
    if (it != entries_.end()) {
      if (Entry* idle = refresh_if_idle(it->second, readings, generation, from)) return idle;
    }
    // A refresh for memory, I/O or arguments alone needs nothing of the stat
    // record once it knows the process: a file kept open belongs to the
    // process it was opened for and fails once that process is gone, pid
    // reused or not, so reading the memory file through it proves who it is.
    if (it != entries_.end() && (readings & (kReadCpu | kReadName)) == 0 && (readings & kReadMemory) != 0 &&
        it->second.statm.valid()) {
      Entry& entry = it->second;
      const auto text = read_whole(entry.statm.get(), Ends::AtShortRead);
      if (const auto statm = text ? parse_pid_statm(*text) : std::nullopt) {
        entry.info.residentBytes = statm->residentPages * page_size_;
        entry.info.virtualBytes = statm->sizePages * page_size_;
        entry.generation = generation;
        read_targeted(pid, entry, readings);
        return &entry;
      }
      release(entry.statm);  // gone: the stat record tells whether the pid holds another process
    }
    // A new process's stat file is kept in `spare_` until it has an entry.
    if (it != entries_.end()) it->second.info.idle = false;
    UniqueFd& kept = it == entries_.end() ? spare_ : it->second.stat;
    const auto text = read_proc(pid_path(path, pid, "stat"), &kept);
    const auto stat = text ? parse_pid_stat(*text) : std::nullopt;
    // Kernel threads have no executable and stay out of the table.
    if (!stat || (stat->flags & kKernelThreadFlag) != 0) {
      release(spare_);
      return nullptr;
    }

    if (it != entries_.end() && it->second.info.startIdentity != stat->starttime) {
      forget_fds(it->second);
      entries_.erase(it);
      it = entries_.end();
    }
    if (it == entries_.end()) {
      Entry fresh;
      fresh.info.pid = pid;
      fresh.info.startIdentity = stat->starttime;
      fresh.info.startTimeSec = start_time_sec(stat->starttime);
      fresh.stat = std::move(spare_);
      it = entries_.emplace(pid, std::move(fresh)).first;
    }
    Entry& entry = it->second;
    // A process that execs changes its stat name (and one seen between fork
    // and exec had its parent's), unless both programs' names share their
    // first 15 bytes; its code moves in any case (0 and 1 say nothing): its
    // name is learnt again.
    const bool code_moved = entry.code > 1 && stat->startcode > 1 && entry.code != stat->startcode;
    if ((readings & kReadName) && (entry.comm != stat->comm || code_moved || entry.info.name.empty())) {
      entry.info.name = learn_name(pid, *stat);
      entry.comm = stat->comm;
      entry.code = stat->startcode;
    }
    ProcessInfo& info = entry.info;
    entry.generation = generation;
    entry.threads = stat->num_threads;
    if (entry.threads != 1) entry.ranNs.reset();
    info.parent = stat->ppid > 0 ? static_cast<std::uint32_t>(stat->ppid) : 0;
    info.status = status_word(stat->state);
    info.runTimeSec = now_sec_ > info.startTimeSec ? now_sec_ - info.startTimeSec : 0;

    if (readings & kReadCpu) read_cpu(entry, stat->utime + stat->stime);
    if (readings & kReadMemory) read_memory(pid, entry);
    read_targeted(pid, entry, readings);
    return &entry;
  }

  void read_targeted(std::uint32_t pid, Entry& entry, Readings readings) {
    char path[64];
    if (readings & kReadArguments) {
      entry.info.arguments.clear();
      if (const auto cmdline = read_proc(pid_path(path, pid, "cmdline"), &entry.cmdline)) {
        entry.info.arguments = split_arguments(*cmdline);
      }
    }
    if (readings & kReadDiskIo) read_io(pid, entry);
  }

  void read_cpu(Entry& entry, std::uint64_t ticks) {
    ProcessInfo& info = entry.info;
    const auto now = Clock::now();
    info.cpuTimeMs = ticks * 1000 / ticks_per_second_;
    info.cpuPercent = 0;
    if (entry.cpuTicks && ticks > *entry.cpuTicks) {
      const std::chrono::nanoseconds cpu((ticks - *entry.cpuTicks) * 1000000000 / ticks_per_second_);
      info.cpuPercent = cpu_percent(cpu, now - entry.cpuReadAt);
    }
    entry.cpuTicks = ticks;
    entry.cpuReadAt = now;
  }

  void read_memory(std::uint32_t pid, Entry& entry) {
    char path[64];
    ProcessInfo& info = entry.info;
    info.residentBytes = 0;
    info.virtualBytes = 0;
    const auto text = read_proc(pid_path(path, pid, "statm"), &entry.statm);
    if (const auto statm = text ? parse_pid_statm(*text) : std::nullopt) {
      info.residentBytes = statm->residentPages * page_size_;
      info.virtualBytes = statm->sizePages * page_size_;
    }
  }

  void read_io(std::uint32_t pid, Entry& entry) {
    char path[64];
    ProcessInfo& info = entry.info;
    info.diskReadBytes = 0;
    info.diskWrittenBytes = 0;
    const auto text = read_proc(pid_path(path, pid, "io"), &entry.io);
    if (!text) return;
    info.diskReadBytes = io_counter(*text, "\nread_bytes: ");
    info.diskWrittenBytes = io_counter(*text, "\nwrite_bytes: ");
  }

  // The children of every task of a process (a child is listed under the
  // thread that started it). Each task's children file and the task folder
  // stay open between refreshes, within the descriptor budget. The tasks of
  // a process of several threads are listed at every refresh: a thread
  // that ended and one that started leave the count as it was, and the
  // ended thread's file reads as empty rather than failing.
  void read_children(std::uint32_t pid, Entry& entry, std::vector<std::uint32_t>& children) {
    if (reuse_children_ && entry.childrenRead) {
      children.insert(children.end(), entry.childrenRead->begin(), entry.childrenRead->end());
      return;
    }
    const std::size_t before = children.size();
    read_children_files(pid, entry, children);
    entry.childrenRead.emplace(children.begin() + static_cast<std::ptrdiff_t>(before), children.end());
  }

  void read_children_files(std::uint32_t pid, Entry& entry, std::vector<std::uint32_t>& children) {
    char path[96];
    const auto read_task = [&](std::uint32_t tid) {
      std::snprintf(path, sizeof path, "%u/task/%u/children", pid, tid);
      const auto text = read_proc(path, &entry.children[tid], Ends::AtPageShortOfARecord);
      if (text) parse_pid_list(*text, children);
      return text.has_value();
    };
    if (entry.threads <= 1 && entry.children.size() <= 1) {
      entry.children.try_emplace(pid);
      if (read_task(pid)) return;
    }
    // When a thread ends, the kernel moves its children to the first live
    // thread of the group in the group's order, the order the task folder
    // lists: the main thread, unless it has ended. Read from the last task
    // to the first, a move during the reads goes to a task still to be
    // read, whose list then holds the child (the moved list read before the
    // move held it already). Only where the main thread and every thread
    // before the ending one have ended too may the move go to a task read
    // already; the next refresh finds the child then.
    list_tasks(pid, entry);
    std::reverse(tids_.begin(), tids_.end());
    for (std::uint32_t tid : tids_) read_task(tid);
    // The files of threads that ended go.
    for (auto it = entry.children.begin(); it != entry.children.end();) {
      if (std::find(tids_.begin(), tids_.end(), it->first) != tids_.end()) {
        ++it;
      } else {
        release(it->second);
        it = entry.children.erase(it);
      }
    }
  }

  // The process's tasks into tids_, through its task folder kept open.
  void list_tasks(std::uint32_t pid, Entry& entry) {
    char path[96];
    tids_.clear();
    if (entry.tasks.valid() && list_pids_again(entry.tasks.get(), tids_)) return;
    release(entry.tasks);
    tids_.clear();
    std::snprintf(path, sizeof path, "%u/task", pid);
    UniqueFd tasks(::openat(proc_.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tasks.valid() || !list_pids_again(tasks.get(), tids_)) return;
    if (KeptDescriptors::take()) entry.tasks = std::move(tasks);
  }

  // Breadth first from the queued pids through the children files; each
  // process is refreshed once.
  void walk_children(std::deque<Reached>& queue, Readings readings, std::uint64_t generation) {
    std::vector<std::uint32_t> children;
    while (!queue.empty()) {
      const auto [pid, from] = queue.front();
      queue.pop_front();
      auto it = entries_.find(pid);
      if (it != entries_.end() && it->second.generation == generation) continue;
      const bool known = it != entries_.end();
      const std::uint32_t parent = known ? it->second.info.parent : 0;
      Entry* entry = refresh_one(pid, readings, generation, from);
      if (entry == nullptr || !known || entry->info.parent != parent) tree_changed_ = true;
      if (entry == nullptr) continue;
      children.clear();
      read_children(pid, *entry, children);
      for (std::uint32_t child : children) queue.push_back({child, pid});
    }
  }

  // Reads the children lists of every process reached so far and walks on
  // from the children not yet reached.
  void read_children_of_reached(Readings readings, std::uint64_t generation) {
    std::vector<std::uint32_t> children;
    for (auto& [pid, entry] : entries_) {
      if (entry.generation == generation) read_children(pid, entry, children);
    }
    std::deque<Reached> queue;
    for (std::uint32_t child : children) {
      const auto it = entries_.find(child);
      if (it == entries_.end() || it->second.generation != generation) queue.push_back({child, 0});
    }
    walk_children(queue, readings, generation);
  }

  // Whether the kernel made a task (a process or a thread) since the last
  // call; true when that cannot be told. The count of tasks made moves with
  // every fork anywhere, in any pid namespace, as the child is linked to its
  // parent (the last pid given out, in /proc/loadavg, is the reader's pid
  // namespace's and may come round to the same value).
  bool tasks_made_since_last_walk() {
    std::optional<std::uint64_t> made;
    if (tasks_made_source_) {
      made = tasks_made_source_();
    } else if (const auto text = read_proc("stat", &system_stat_)) {
      made = parse_tasks_made(*text);
    }
    const bool moved = !made || made != tasks_made_;
    tasks_made_ = made;
    return moved;
  }

  // Lists every process and reads the parent of those not seen before, to
  // find descendants of the reached processes that the children files
  // missed, and counts the processes of the system on the way. Processes
  // found outside the tree, and kernel threads, are remembered by pid, so
  // that a later scan reads only processes new to it.
  void find_missed_descendants(Readings readings, std::uint64_t generation) {
    std::vector<std::uint32_t> pids;
    if (!list_pids(proc_.get(), pids)) {
      system_count_ = 0;
      return;
    }
    const std::unordered_set<std::uint32_t> listed(pids.begin(), pids.end());
    std::erase_if(outside_, [&](std::uint32_t pid) { return !listed.contains(pid); });
    std::erase_if(kernel_threads_, [&](std::uint32_t pid) { return !listed.contains(pid); });
    std::deque<Reached> missed;
    std::size_t outside_count = 0;
    for (std::uint32_t pid : pids) {
      if (kernel_threads_.contains(pid)) continue;
      if (outside_.contains(pid)) {
        ++outside_count;
        continue;
      }
      auto it = entries_.find(pid);
      if (it != entries_.end() && it->second.generation == generation) continue;
      char path[64];
      const auto text = read_proc(pid_path(path, pid, "stat"), nullptr);
      const auto stat = text ? parse_pid_stat(*text) : std::nullopt;
      if (!stat) continue;
      if ((stat->flags & kKernelThreadFlag) != 0) {
        kernel_threads_.insert(pid);
        continue;
      }
      auto parent = entries_.find(stat->ppid > 0 ? static_cast<std::uint32_t>(stat->ppid) : 0);
      if (parent != entries_.end() && parent->second.generation == generation &&
          stat->starttime >= parent->second.info.startIdentity) {
        missed.push_back({pid, 0});
      } else {
        outside_.insert(pid);
        ++outside_count;
      }
    }
    walk_children(missed, readings, generation);
    std::size_t reached = 0;
    for (const auto& [pid, entry] : entries_) reached += entry.generation == generation;
    system_count_ = outside_count + reached;
  }

  UniqueFd proc_;
  const std::uint64_t ticks_per_second_;
  std::uint64_t page_size_ = 4096;
  bool children_lists_ = false;
  UniqueFd system_stat_;
  std::optional<std::uint64_t> tasks_made_;  // at the last walk
  bool reuse_children_ = false;            // the walk takes the lists read last time
  bool tree_changed_ = false;              // the walk met a process gone, new or with a new parent
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::unordered_set<std::uint32_t> outside_;         // pids the last scan found outside the tree
  std::unordered_set<std::uint32_t> kernel_threads_;  // and kernel threads, which no table holds
  std::optional<std::size_t> system_count_;
  std::uint64_t generation_ = 0;
  std::uint64_t now_sec_ = 0;
  BootTimeSource boot_time_source_;
  TasksMadeSource tasks_made_source_;
  ClockOffsetSource clock_offset_source_;
  std::optional<std::int64_t> clock_offset_;  // at the last refresh
  std::optional<std::uint64_t> boot_time_sec_;

  UniqueFd spare_;  // a stat file opened for a process not yet in the table

  std::vector<std::uint32_t> tids_;  // reused task list
  char buf_[4096];                   // the text of the last read
  std::string long_;                 // or, when it is longer, here
};

}  // namespace

std::optional<std::uint64_t> system_boot_time_sec() {
  const UniqueFd proc = open_proc();
  std::string text;
  if (!proc.valid() || !read_file_at(proc.get(), "stat", text)) return std::nullopt;
  const auto stat = parse_system_stat(text);
  return stat ? std::optional<std::uint64_t>(stat->bootTimeSec) : std::nullopt;
}

std::unique_ptr<ProcessTable> make_linux_process_table(BootTimeSource boot_time, TasksMadeSource tasks_made,
                                                       ClockOffsetSource clock_offset) {
  return std::make_unique<LinuxProcessTable>(std::move(boot_time), std::move(tasks_made), std::move(clock_offset));
}

std::unique_ptr<ProcessTable> make_platform_process_table() { return make_linux_process_table(system_boot_time_sec); }

std::optional<std::string> process_table_unavailable() {
  // A /proc that is only a folder (a chroot or container that mounted
  // nothing there) holds no process, not even this one.
  if (::access("/proc/self/stat", R_OK) == 0) return std::nullopt;
  return std::string("/proc is not mounted: no process can be read");
}

}  // namespace monitor::sampling
