#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform.hpp"
#include "thread_budget.hpp"

namespace speech::whisper_backend {

namespace fs = std::filesystem;

namespace {

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool listHas(std::string_view list, std::string_view item) {
  const auto items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The folder of this process's CPU cgroup, v2 or v1 (the one that carries
// the cpu controller), found through /proc/self/cgroup and the mount table
// as a container sees them.
struct CpuCgroup {
  fs::path folder;
  fs::path mountPoint;
  bool v2 = false;
};

std::optional<CpuCgroup> cpuCgroup() {
  std::string v2Path;
  std::string v1Path;
  std::istringstream membership(fileText("/proc/self/cgroup"));
  for (std::string line; std::getline(membership, line);) {
    const auto fields = split(line, ':');
    if (fields.size() < 3) continue;
    const std::string path(line.substr(fields[0].size() + fields[1].size() + 2));
    if (fields[0] == "0" && fields[1].empty()) v2Path = path;
    if (listHas(fields[1], "cpu")) v1Path = path;
  }
  std::istringstream mounts(fileText("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    const auto fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4) continue;  // type, source and options follow the dash
    const std::string_view type = dash[1];
    const std::string_view options = dash[3];
    const bool v2 = type == "cgroup2" && !v2Path.empty() && v1Path.empty();
    const bool v1 = type == "cgroup" && !v1Path.empty() && listHas(options, "cpu");
    if (!v1 && !v2) continue;
    const std::string root(fields[3]);
    std::string path = v2 ? v2Path : v1Path;
    if (root != "/" && path.starts_with(root)) path = path.substr(root.size());
    const fs::path mountPoint{std::string(fields[4])};
    return CpuCgroup{mountPoint / fs::path(path).relative_path(), mountPoint, v2};
  }
  return std::nullopt;
}

}  // namespace

fs::path programPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

fs::path userDataFolder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / ".local" / "share";
  return fs::temp_directory_path();
}

struct timespec modifiedAt(const struct stat& st) { return st.st_mtim; }
struct timespec changedAt(const struct stat& st) { return st.st_ctim; }

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::optional<double> cpuQuota() {
  // The tightest quota on the way from the process's cgroup up to the root
  // of the hierarchy: a parent's limit binds its children too.
  const auto cgroup = cpuCgroup();
  if (!cgroup) return std::nullopt;
  std::optional<double> tightest;
  for (fs::path folder = cgroup->folder;; folder = folder.parent_path()) {
    const auto quota = cgroup->v2 ? quotaOfCpuMax(fileText(folder / "cpu.max"))
                                  : quotaOfCfs(fileText(folder / "cpu.cfs_quota_us"), fileText(folder / "cpu.cfs_period_us"));
    if (quota && (!tightest || *quota < *tightest)) tightest = quota;
    if (folder == cgroup->mountPoint || !folder.has_relative_path()) break;
  }
  return tightest;
}

std::optional<int> othersRunnable() {
  std::istringstream stat(fileText("/proc/stat"));
  for (std::string line; std::getline(stat, line);) {
    if (!line.starts_with("procs_running ")) continue;
    try {
      return std::max(0, std::stoi(line.substr(14)) - 1);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void preferShortTurns() {
  // The kernel's struct sched_attr, first version; the C library has no
  // wrapper for sched_setattr. It changes the order of turns, not the share
  // of CPU time.
  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.runtime = 100 * 1000;  // ns: the turn the fair scheduler (EEVDF) aims for
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace speech::whisper_backend
