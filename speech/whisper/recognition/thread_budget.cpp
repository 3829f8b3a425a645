/*
 * Turns CPU counts and cgroup quota texts into thread counts. Both quota formats go through
 * number() and ratio(), where a text that does not parse ends as no quota, so the CPU count and
 * the fixed maximum alone then bound the result.
 */
#include "thread_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform.hpp"

namespace speech::whisper_backend {

namespace {

std::optional<long long> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be digits, so "max" gives nullopt, as does an empty text.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ratio(std::optional<long long> quota, std::optional<long long> period) {
  // A v1 quota of -1 ends here as no limit, and a zero period never reaches the division.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

}  // namespace

std::optional<double> quotaOfCpuMax(std::string_view cpuMax) {
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos || cpuMax.find(' ', space + 1) != std::string_view::npos) return std::nullopt;
  return ratio(number(cpuMax.substr(0, space)), number(cpuMax.substr(space + 1)));
}

std::optional<double> quotaOfCfs(std::string_view quotaUs, std::string_view periodUs) {
  return ratio(number(quotaUs), number(periodUs));
}

int threadBudget(int cpus, std::optional<double> quota) {
  int threads = std::max(cpus, 1);
  // A quota of 1.5 CPUs still runs two threads at once, for part of the time.
  if (quota) threads = std::min(threads, static_cast<int>(std::ceil(*quota)));
  // A quota of 0.2 rounds up to 1 thread, while 64 CPUs without a quota come down to 8.
  return std::clamp(threads, 1, kMaxRecogniserThreads);
}

WindowThreads windowThreads(int share, int cpus, std::optional<int> othersRunnable) {
  // Strictly more: with 8 CPUs, 8 others leave the decoder its share and 9 narrow it.
  const bool crowded = othersRunnable && *othersRunnable > cpus;
  return {share, crowded ? std::min(share, kLoadedDecoderThreads) : share};
}

int recogniserThreads() { return threadBudget(usableCpus(), cpuQuota()); }

}  // namespace speech::whisper_backend
