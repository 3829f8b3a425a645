/*
 * Lists pids and reads small text files through a directory descriptor, then picks numbers out of
 * the text with parsers that make no system call. One step feeds the next: open_proc gives the
 * directory, list_pids the pids, pid_path a relative name, read_file_at the text, and a parse
 * function the values. The parsers share next_field, which consumes the view it is given, and
 * parse_int, which accepts a field only as a whole. The pid lists are appended to, never cleared
 * here, and keep what was added before a failure.
 */
#include "proc_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

namespace monitor::sampling::linux_proc {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The kernel's directory entry as getdents64 fills it. The system call is
// made directly: the C library wraps it only since glibc 2.30.
struct KernelDirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Appends the pid that a directory entry's name is, if it is one.
void take_pid(const char* name, std::vector<std::uint32_t>& pids) {
  std::uint32_t pid = 0;
  const char* p = name;
  // A pid has no leading zero, so ".", "self" and "012" all stop here.
  if (*p < '1' || *p > '9') return;
  for (; *p >= '0' && *p <= '9' && pid <= UINT32_MAX / 10; ++p) pid = pid * 10 + static_cast<std::uint32_t>(*p - '0');
  if (*p == '\0') pids.push_back(pid);
}

}  // namespace

UniqueFd open_proc() { return UniqueFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

bool list_pids(int proc, std::vector<std::uint32_t>& pids) {
  if (proc < 0) return false;
  // Opening "." anew gives this listing its own read position, and closedir then closes this
  // descriptor, not the caller's.
  const int fd = ::openat(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  // fdopendir owns the descriptor only when it succeeds, so on failure it is closed by hand.
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  while (const dirent* e = ::readdir(dir)) take_pid(e->d_name, pids);
  ::closedir(dir);
  return true;
}

bool list_pids_again(int dir, std::vector<std::uint32_t>& pids) {
  // The descriptor still stands where the last listing ended; without the rewind a second listing
  // would find nothing.
  if (::lseek(dir, 0, SEEK_SET) != 0) return false;
  alignas(KernelDirent64) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const KernelDirent64*>(buf + at);
      take_pid(entry->name, pids);
      // Entries vary in length with their names, so the step is the record's own length, not the
      // struct's size.
      at += entry->reclen;
    }
  }
}

bool read_file_at(int dir, const char* path, std::string& out) {
  out.clear();
  UniqueFd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  // Most of these files fit in one read; the size of procfs files is not
  // known up front, so read until the end.
  std::size_t used = 0;
  out.resize(1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A full buffer must grow before the next read: a read of zero bytes returns 0 and would pass
    // for the end of the file.
    if (used == out.size()) out.resize(out.size() * 2);
  }
  out.resize(used);
  return true;
}

namespace {

// Splits off the next space-separated field.
std::string_view next_field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // The newline is left in place, so fields never run on into the next line: "12 7\n" gives "12",
  // "7" and then empty fields.
  const std::size_t end = rest.find_first_of(" \n");
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

// Fails on empty text, on a value out of range and on trailing characters. For "12a" it returns
// false although 12 is already in `out`.
template <class Int>
bool parse_int(std::string_view text, Int& out) {
  auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace

std::optional<PidStat> parse_pid_stat(std::string_view text) {
  // "pid (comm) state ppid ..."; comm may hold spaces and parentheses, so it
  // ends at the last ')'.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  PidStat s;
  // For "7 (a) b) S 1" the name is "a) b" and the fields start at " S 1".
  s.comm.assign(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);

  // Fields are numbered from 1 (pid); field 3 is the state.
  for (int field = 3; field <= 26; ++field) {
    const std::string_view value = next_field(rest);
    if (value.empty() && field > 22) break;  // the fields after the start time are optional here
    if (value.empty()) return std::nullopt;
    bool ok = true;
    switch (field) {
      case 3: s.state = value.front(); break;
      case 4: ok = parse_int(value, s.ppid); break;
      case 5: ok = parse_int(value, s.pgrp); break;
      case 9: ok = parse_int(value, s.flags); break;
      case 14: ok = parse_int(value, s.utime); break;
      case 15: ok = parse_int(value, s.stime); break;
      case 20: ok = parse_int(value, s.num_threads); break;
      case 22: ok = parse_int(value, s.starttime); break;
      case 26: ok = parse_int(value, s.startcode); break;
      // Unused fields are still split off, which keeps the count in step with the text.
      default: break;
    }
    if (!ok) return std::nullopt;
  }
  return s;
}

std::optional<SystemStat> parse_system_stat(std::string_view text) {
  SystemStat s;
  bool have_total = false;
  bool have_boot = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The space tells the aggregate line from "cpu0" and its like.
    if (line.starts_with("cpu ")) {
      std::string_view rest = line.substr(4);
      // user nice system idle iowait irq softirq steal; guest time is
      // already inside user and nice.
      for (int i = 0; i < 8; ++i) {
        const std::string_view field = next_field(rest);
        // A line with fewer columns adds up those it has. "cpu  10 2 3 80 5 0 0 0 7 0" gives 100:
        // the guest time 7 is the ninth column.
        if (field.empty()) break;
        std::uint64_t ticks = 0;
        if (!parse_int(field, ticks)) return std::nullopt;
        s.cpuTicksTotal += ticks;
      }
      have_total = true;
    } else if (line.starts_with("cpu") && line.size() > 3 && line[3] >= '0' && line[3] <= '9') {
      ++s.cpuCount;
    } else if (line.starts_with("btime ")) {
      if (!parse_int(line.substr(6), s.bootTimeSec)) return std::nullopt;
      have_boot = true;
    }
  }
  if (!have_total || !have_boot || s.cpuCount == 0) return std::nullopt;
  return s;
}

std::optional<std::uint64_t> parse_tasks_made(std::string_view text) {
  // The leading newline ties the match to the start of a line; a key on the very first line is not
  // found.
  constexpr std::string_view kKey = "\nprocesses ";
  const std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + kKey.size());
  std::uint64_t made = 0;
  if (!parse_int(text.substr(0, text.find('\n')), made)) return std::nullopt;
  return made;
}

std::optional<std::uint64_t> parse_run_time_ns(std::string_view text) {
  std::uint64_t ns = 0;
  if (!parse_int(next_field(text), ns)) return std::nullopt;
  return ns;
}

bool parse_pid_list(std::string_view text, std::vector<std::uint32_t>& pids) {
  // An empty text is a valid list without pids.
  for (std::string_view field = next_field(text); !field.empty(); field = next_field(text)) {
    std::uint32_t pid = 0;
    if (!parse_int(field, pid)) return false;
    pids.push_back(pid);
  }
  return true;
}

std::optional<PidStatm> parse_pid_statm(std::string_view text) {
  PidStatm m;
  // The order matters, as each next_field moves `text` on: "500 120 30" gives size 500 and
  // resident 120.
  if (!parse_int(next_field(text), m.sizePages) || !parse_int(next_field(text), m.residentPages)) return std::nullopt;
  return m;
}

std::uint64_t clock_ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 on failure; 100 is the usual rate on Linux.
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

const char* pid_path(char (&buf)[64], std::uint32_t pid, const char* leaf) {
  // A pid takes up to 10 digits, which with the slash and the final NUL leaves 52 characters for
  // `leaf`; a longer one is cut.
  std::snprintf(buf, sizeof buf, "%u/%s", pid, leaf);
  return buf;
}

}  // namespace monitor::sampling::linux_proc
