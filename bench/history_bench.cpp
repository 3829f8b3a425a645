// Memory of a full sample history against its own size estimate, and the
// time to answer a one-hour readHistory.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "sample_history.hpp"

namespace {

// Resident bytes of this process.
std::uint64_t resident_bytes() {
  // The first two fields of statm are the total and resident sizes in pages, hence the page-size
  // factor on return: 1000 resident pages of 4096 bytes give 4096000. If the file cannot be read,
  // both stay 0 and so does the result.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

monitor::Snapshot host_sample(std::uint64_t at_ms, std::uint64_t sequence) {
  monitor::Snapshot s;
  s.sequence = sequence;
  s.sampledAtUnixMs = at_ms;
  s.scannedProcessCount = 800;
  s.retainedProcessCount = 50;
  s.externalProcesses = {{7000, 1765900000000}};
  for (std::uint32_t i = 0; i < 50; ++i) {
    monitor::ProcessEntry p;
    p.pid = 5000 + i;
    // Five neighbours share a parent that is itself in the sample: i = 5 to 9 all get ppid 5001,
    // the pid of entry 1.
    p.ppid = 5000 + i / 5;
    p.startTimeMs = 1765900000000 + i * 1000ull;
    p.runTimeMs = at_ms - p.startTimeMs;
    p.name = i % 2 ? "Code Helper (Renderer)" : "node";
    p.command = i % 2 ? p.name : "claude";
    p.status = "Sleep";
    p.cpuPercent = static_cast<float>(i) * 0.37f;
    s.processes.push_back(p);
  }
  return s;
}

}  // namespace

int main() {
  const std::uint64_t start_ms = 1765900000000;
  const std::uint64_t hour_of_samples = 3600 * 4;  // every 250 ms

  monitor::SampleHistory history;
  const std::uint64_t before = resident_bytes();
  // Stamps rise by 250 ms and sequences start at 1, so the 14400th sample carries start_ms +
  // 3599750.
  for (std::uint64_t i = 0; i < hour_of_samples; ++i) history.push_snapshot(host_sample(start_ms + i * 250, i + 1));
  const std::uint64_t after = resident_bytes();
  // This is the stamp of the last sample. A window of 3600000 ms back from it begins 250 ms before
  // start_ms and so takes in every sample the history still holds.
  const std::uint64_t now = start_ms + (hour_of_samples - 1) * 250;

  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  monitor::OutputWriter out(devnull);
  double best_ms = 1e9;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (history.write_answer(out, "history", 3600000, now)) return 1;
    // Keeping the fastest of 20 runs filters out delays from scheduling and cold caches.
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  close(devnull);

  const double growth = static_cast<double>(after - before);
  std::printf("stored snapshots:          %zu (limits reached: %llu entries)\n", history.size(),
              static_cast<unsigned long long>(history.entry_total()));
  std::printf("size estimate:             %.1f KiB\n", static_cast<double>(history.estimated_bytes()) / 1024);
  std::printf("resident growth:           %.1f KiB = %.2f x the estimate (goal <= 1.5)\n", growth / 1024,
              growth / static_cast<double>(history.estimated_bytes()));
  std::printf("one-hour readHistory:      %.2f ms (goal < 100)\n", best_ms);
  return 0;
}
