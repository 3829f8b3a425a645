#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "monitor_loop.hpp"

int main() {
  // A closed output pipe must surface as a failed write that the monitor
  // reports, not as a signal that ends it silently.
  std::signal(SIGPIPE, SIG_IGN);
  const std::error_code error = monitor::MonitorLoop(STDIN_FILENO, STDOUT_FILENO).run();
  if (!error) return 0;
  std::fprintf(stderr, "Error: failed to write to standard output: %s (os error %d)\n", error.message().c_str(),
               error.value());
  return 1;
}
