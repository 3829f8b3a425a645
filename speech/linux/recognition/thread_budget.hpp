#pragma once

// How many threads the recogniser runs: no more than the CPUs the process
// may run on (its affinity) and its cgroup's CPU quota allow, and at most
// kMaxRecogniserThreads, past which the small models gain nothing.
#include <optional>
#include <string_view>

namespace speech::linux_backend {

inline constexpr int kMaxRecogniserThreads = 8;

// The threads for this process, from its affinity mask and cgroup files.
int recogniserThreads();

// Asks the scheduler for short turns on a CPU for the calling thread and the
// threads it starts later: the recogniser's threads wait on each other at
// every step, and when every core is busy a thread that waits less for its
// turn holds the others up less. It changes the order of turns, not the
// share of CPU time. Best effort: kernels without it carry on as before.
void preferShortTurns();

// The pieces, apart so that they can be tested on given texts.
// A cgroup v2 "cpu.max" ("max 100000", "150000 100000"): the CPUs it allows.
std::optional<double> quotaOfCpuMax(std::string_view cpuMax);
// A cgroup v1 pair of "cpu.cfs_quota_us" (-1: none) and "cpu.cfs_period_us".
std::optional<double> quotaOfCfs(std::string_view quotaUs, std::string_view periodUs);
// The thread count for `cpus` usable CPUs under an optional quota.
int threadBudget(int cpus, std::optional<double> quota);

}  // namespace speech::linux_backend
