// Collection time of one sample (without its spacing sleep) next to the floor:
// a bare loop that reads the files a sample reads, the way the sampler reads
// them: kept open and re-read with pread, the stat and children files of
// every process of the tree for the tree refresh, and its stat, statm,
// cmdline and io files for the targeted one.
//   bench_sampling ROOT_PID ITERATIONS
// Prints one JSON object with the medians in microseconds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "sampler.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr const char* kTreeFiles[] = {"stat", "task/%u/children"};
constexpr const char* kTargetedFiles[] = {"stat", "statm", "cmdline", "io"};

void floor_pass(const std::vector<int>& tree, const std::vector<int>& targeted) {
  char buf[4096];
  for (const auto* fds : {&tree, &targeted}) {
    for (int fd : *fds) {
      if (pread(fd, buf, sizeof buf, 0) < 0) std::abort();
    }
  }
}

void open_files(int proc, std::uint32_t pid, std::span<const char* const> leaves, std::vector<int>& fds) {
  for (const char* leaf : leaves) {
    char name[64];
    std::snprintf(name, sizeof name, leaf, pid);
    const std::string path = std::to_string(pid) + "/" + name;
    fds.push_back(openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_sampling ROOT_PID ITERATIONS\n");
    return 2;
  }
  monitor::MonitorConfig config;
  config.rootPid = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const int iterations = std::atoi(argv[2]);

  monitor::SamplerState state;
  monitor::refresh_tree(state, config);
  std::vector<double> sample_us;
  std::size_t retained = 0;
  std::uint64_t scanned = 0;
  for (int i = 0; i < iterations; ++i) {
    state.last_full_refresh.reset();  // no spacing sleep: collection only
    const auto start = Clock::now();
    const monitor::Snapshot s = monitor::take_snapshot(state, config, std::nullopt);
    sample_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    retained = s.processes.size();
    scanned = s.scannedProcessCount;
  }

  std::vector<std::uint32_t> pids;
  for (const auto& p : monitor::take_snapshot(state, config, std::nullopt).processes) pids.push_back(p.pid);
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<int> tree, targeted;
  for (std::uint32_t pid : pids) {
    open_files(proc, pid, kTreeFiles, tree);
    open_files(proc, pid, kTargetedFiles, targeted);
  }
  std::vector<double> floor_us;
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    floor_pass(tree, targeted);
    floor_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  for (const auto* fds : {&tree, &targeted}) {
    for (int fd : *fds) close(fd);
  }
  close(proc);

  std::printf("{\"scanned\":%llu,\"retained\":%zu,\"take_snapshot_us\":%.1f,\"floor_us\":%.1f}\n",
              static_cast<unsigned long long>(scanned), retained, median(sample_us), median(floor_us));
  return 0;
}
