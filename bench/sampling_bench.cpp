// Collection time of one sample (without its spacing sleep) next to the floor:
// a bare loop that opens and reads the same /proc files once each.
//   bench_sampling ROOT_PID ITERATIONS
// Prints one JSON object with the medians in microseconds.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sampler.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void read_file(int dir, const std::string& path, char* buf, std::size_t size) {
  const int fd = openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (read(fd, buf, size) > 0) {
  }
  close(fd);
}

// What one sample reads: stat of every process; stat, cmdline and io of the
// retained ones (the executable link is read only on first sight).
void floor_pass(int proc, const std::vector<std::uint32_t>& retained) {
  char buf[4096];
  const int fd = openat(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fdopendir(fd);
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    read_file(proc, std::string(e->d_name) + "/stat", buf, sizeof buf);
  }
  closedir(dir);
  read_file(proc, "stat", buf, sizeof buf);
  for (std::uint32_t pid : retained) {
    const std::string base = std::to_string(pid) + "/";
    read_file(proc, base + "stat", buf, sizeof buf);
    read_file(proc, base + "cmdline", buf, sizeof buf);
    read_file(proc, base + "io", buf, sizeof buf);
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
  std::vector<double> floor_us;
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    floor_pass(proc, pids);
    floor_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close(proc);

  std::printf("{\"scanned\":%llu,\"retained\":%zu,\"take_snapshot_us\":%.1f,\"floor_us\":%.1f}\n",
              static_cast<unsigned long long>(scanned), retained, median(sample_us), median(floor_us));
  return 0;
}
