#include "parent_watch.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace speech {

void endWithParent() {
  // The kernel sends the signal when the parent goes. A parent that went
  // before the request was made has already handed the program to another
  // reaper, and the request would never fire: the second look catches that.
  // (A parent gone even before main began cannot be told from a reaper.)
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return;
  if (getppid() != parent) raise(SIGTERM);
}

}  // namespace speech
