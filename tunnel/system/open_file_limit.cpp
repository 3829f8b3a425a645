/*
 * Raises the process's soft descriptor limit, leaving it unchanged if the limits cannot be read.
 */
#include "open_file_limit.hpp"

#include <sys/resource.h>

#include <climits>

namespace tunnel {

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
#ifdef OPEN_MAX
  if (wanted == RLIM_INFINITY || wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
  // Never lowers: a soft limit already at the target stays.
  if (wanted <= limit.rlim_cur) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tunnel
