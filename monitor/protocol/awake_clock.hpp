#pragma once

// The monitor's clock for its timer, its queue deadlines and the spacing of
// samples: monotonic, and stopped while the system sleeps (CLOCK_UPTIME_RAW
// on macOS, where the standard steady clock runs on through sleep;
// CLOCK_MONOTONIC, which Linux stops during suspend, elsewhere), so that a
// sample is not due the instant a laptop wakes.
#include <time.h>

#include <chrono>
#include <cstdint>

namespace monitor {

struct AwakeClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<AwakeClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
#ifdef __APPLE__
    return time_point(duration(static_cast<rep>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW))));
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return time_point(duration(static_cast<rep>(now.tv_sec) * 1000000000 + now.tv_nsec));
#endif
  }
};

}  // namespace monitor
