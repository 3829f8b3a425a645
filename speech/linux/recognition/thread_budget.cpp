#include "thread_budget.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace speech::linux_backend {

namespace fs = std::filesystem;

namespace {

std::optional<long long> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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

// The tightest quota on the way from the process's cgroup up to the root of
// the hierarchy: a parent's limit binds its children too.
std::optional<double> cgroupQuota() {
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

}  // namespace

std::optional<double> quotaOfCpuMax(std::string_view cpuMax) {
  const auto fields = split(cpuMax, ' ');
  if (fields.size() != 2) return std::nullopt;
  const auto quota = number(fields[0]);
  const auto period = number(fields[1]);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> quotaOfCfs(std::string_view quotaUs, std::string_view periodUs) {
  const auto quota = number(quotaUs);
  const auto period = number(periodUs);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

int threadBudget(int cpus, std::optional<double> quota) {
  int threads = std::max(cpus, 1);
  // A quota of 1.5 CPUs still runs two threads at once, for part of the time.
  if (quota) threads = std::min(threads, static_cast<int>(std::ceil(*quota)));
  return std::clamp(threads, 1, kMaxRecogniserThreads);
}

void preferShortTurns() {
  // The kernel's struct sched_attr, first version; the C library has no
  // wrapper for sched_setattr.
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

int recogniserThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return threadBudget(cpus, cgroupQuota());
}

}  // namespace speech::linux_backend
