#include "parent_watch.hpp"

#include <signal.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#else
#include <sys/event.h>

#include <cerrno>

#include <thread>
#endif

namespace tunnel {

#ifdef __linux__

void endWithParent(pid_t parent) {
  // The kernel sends the signal when the parent goes; a parent that went
  // before the request has already handed the process to another reaper.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && ::getppid() != parent) ::kill(::getpid(), SIGTERM);
}

#else

void endWithParent(pid_t parent) {
  // A kqueue watch of the parent's exit, on a thread of its own that waits
  // for nothing else. Registering fails for a parent already gone.
  const int queue = ::kqueue();
  if (queue < 0) return;
  struct kevent watch;
  EV_SET(&watch, parent, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &watch, 1, nullptr, 0, nullptr) != 0 || ::getppid() != parent) {
    ::close(queue);
    ::kill(::getpid(), SIGTERM);
    return;
  }
  std::thread([queue] {
    struct kevent fired;
    int n;
    do {
      n = ::kevent(queue, nullptr, 0, &fired, 1, nullptr);
    } while (n < 0 && errno == EINTR);
    ::close(queue);
    if (n > 0) ::kill(::getpid(), SIGTERM);
  }).detach();
}

#endif

}  // namespace tunnel
