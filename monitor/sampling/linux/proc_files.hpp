#pragma once

// Reading /proc on Linux through a directory descriptor, with as few system
// calls per process as the readings need.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitor::sampling::linux_proc {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens /proc as a directory.
UniqueFd open_proc();

// The pids listed in /proc (the directory `proc`), in the kernel's order.
bool list_pids(int proc, std::vector<std::uint32_t>& pids);

// The numeric entries of a directory descriptor kept open (a task folder),
// read again from its start: no open or close.
bool list_pids_again(int dir, std::vector<std::uint32_t>& pids);

// Reads the whole of `path` relative to `dir` into `out`; false when it
// cannot be opened or read.
bool read_file_at(int dir, const char* path, std::string& out);

// The fields of /proc/<pid>/stat that the monitor uses.
struct PidStat {
  std::string comm;
  char state = '?';
  std::int32_t ppid = 0;
  std::int32_t pgrp = 0;
  std::uint64_t flags = 0;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::uint32_t num_threads = 0;
  std::uint64_t starttime = 0;  // clock ticks after boot
  // Where the program's code starts in memory: moves with every exec (its
  // load address is chosen anew); 1 for a process the reader may not trace,
  // 0 for one without memory (a zombie) or a kernel too old to say.
  std::uint64_t startcode = 0;
};
std::optional<PidStat> parse_pid_stat(std::string_view text);

inline constexpr std::uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

// System-wide figures from /proc/stat.
struct SystemStat {
  std::uint64_t bootTimeSec = 0;
  std::uint64_t cpuTicksTotal = 0;  // the aggregate line, all states but guest time
  unsigned cpuCount = 0;
};
std::optional<SystemStat> parse_system_stat(std::string_view text);

// How many tasks (processes and threads) the kernel has made since boot,
// from /proc/stat's "processes" line: counted in every pid namespace, at the
// moment the new task is linked to its parent.
std::optional<std::uint64_t> parse_tasks_made(std::string_view text);

// The time a task has run on a CPU, in nanoseconds: the first field of
// /proc/<pid>/schedstat ("123456 789 10").
std::optional<std::uint64_t> parse_run_time_ns(std::string_view text);

// The pids of a children file ("12 345 "); false when it is malformed.
bool parse_pid_list(std::string_view text, std::vector<std::uint32_t>& pids);

// Resident and virtual size from /proc/<pid>/statm, in pages. Unlike the
// stat record's resident size, which the kernel sums from approximate
// per-CPU counters, these are exact.
struct PidStatm {
  std::uint64_t sizePages = 0;
  std::uint64_t residentPages = 0;
};
std::optional<PidStatm> parse_pid_statm(std::string_view text);

// Clock ticks per second of the times in /proc.
std::uint64_t clock_ticks_per_second();

// Formats "<pid>/<leaf>" into `buf`.
const char* pid_path(char (&buf)[64], std::uint32_t pid, const char* leaf);

}  // namespace monitor::sampling::linux_proc
