#pragma once

#include <algorithm>
#include <chrono>

namespace monitor::sampling {

// The CPU percentage of a process over its own interval: the CPU time it
// used since its previous reading, over the time elapsed since then, taken
// as at least 200 ms. Processes read at different moments each keep their
// own baseline.
inline float cpu_percent(std::chrono::nanoseconds cpu, std::chrono::nanoseconds elapsed) {
  constexpr std::chrono::nanoseconds kMinInterval = std::chrono::milliseconds(200);
  const auto span = std::max(elapsed, kMinInterval);
  return static_cast<float>(100.0 * static_cast<double>(cpu.count()) / static_cast<double>(span.count()));
}

}  // namespace monitor::sampling
