#include <fcntl.h>
#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>

#include "monitor_loop.hpp"

namespace {

// A standard descriptor that the host left closed is held by /dev/null opened
// for reading, so that no file the monitor opens takes its number and is read
// as commands or written as events. Reading it ends the input at once;
// writing to it fails, as writing to the closed descriptor would.
void hold_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

// Blocks of a megabyte or more are mapped on their own and unmapped when
// freed, so that the memory of one long command line (or of what it holds)
// goes back to the system once it is handled. glibc would otherwise raise
// its threshold after the first such block and keep later ones in its heaps.
void return_large_blocks() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

// The sampler keeps the /proc files of the processes it follows open, as far
// as the open-file limit allows, which makes each reading a third as dear
// (past the limit it opens, reads and closes them). Desktop applications
// start with a low soft limit (256 on macOS) under a far higher hard one;
// the soft limit is raised to the hard one, where a tree of thousands of
// processes (several files each) fits.
void raise_open_file_limit() {
#ifdef OPEN_MAX
  constexpr rlim_t kCeiling = OPEN_MAX;  // macOS refuses a soft limit above it
#else
  constexpr rlim_t kCeiling = 1 << 20;  // Linux's usual nr_open
#endif
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kCeiling : std::min(limit.rlim_max, kCeiling);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  hold_standard_descriptors();
  return_large_blocks();
  raise_open_file_limit();
  // A closed output pipe must surface as a failed write that the monitor
  // reports, not as a signal that ends it silently.
  std::signal(SIGPIPE, SIG_IGN);
  const std::error_code error = monitor::MonitorLoop(STDIN_FILENO, STDOUT_FILENO).run();
  if (!error) return 0;
  std::fprintf(stderr, "Error: failed to write to standard output: %s (os error %d)\n", error.message().c_str(),
               error.value());
  return 1;
}
