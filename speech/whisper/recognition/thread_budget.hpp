#pragma once

// How many threads the recogniser runs: no more than the CPUs the process
// may run on (its affinity) and its cgroup's CPU quota allow, and at most
// kMaxRecogniserThreads, past which the small models gain nothing.
#include <optional>
#include <string_view>

namespace speech::whisper_backend {

inline constexpr int kMaxRecogniserThreads = 8;

// The threads for this process, from the CPUs it may use and its quota.
int recogniserThreads();

// The threads of one window: the encoder's (a few large steps) and the
// decoder's (a step per token, each of a few hundred small operations that
// end in a barrier). Measured on 8 cores with a 30 s recording: while
// other threads ready to run outnumber the CPUs, decoder threads in lock
// step mostly wait for each other's turns (the window takes twice as long
// with 8 as with 2), while the encoder still gains from all of them; up to
// that load every thread pays its way in both.
struct WindowThreads {
  int encoder;
  int decoder;
};
inline constexpr int kLoadedDecoderThreads = 2;
WindowThreads windowThreads(int share, int cpus, std::optional<int> othersRunnable);

// The pieces, apart so that they can be tested on given texts.
// A cgroup v2 "cpu.max" ("max 100000", "150000 100000"): the CPUs it allows.
std::optional<double> quotaOfCpuMax(std::string_view cpuMax);
// A cgroup v1 pair of "cpu.cfs_quota_us" (-1: none) and "cpu.cfs_period_us".
std::optional<double> quotaOfCfs(std::string_view quotaUs, std::string_view periodUs);
// The thread count for `cpus` usable CPUs under an optional quota.
int threadBudget(int cpus, std::optional<double> quota);

}  // namespace speech::whisper_backend
