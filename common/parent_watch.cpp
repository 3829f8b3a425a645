#include "parent_watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#ifdef __linux__
#include <poll.h>
#include <sys/syscall.h>
#else
#include <sys/event.h>
#endif

namespace vellane {

#ifdef __linux__

void endWithParent(pid_t parent) {
  // The parent process, not the thread that started the program, is what is
  // followed (the kernel's parent-death signal follows the thread: a host
  // that starts the program from a worker thread that later ends would stop
  // it). A pidfd of the parent becomes readable when it exits; on kernels
  // before 5.3, which have none, a look every half second stands in. Each
  // waits on a thread of its own that waits for nothing else.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  // A parent that went before the pidfd was made has handed the process to
  // another reaper already.
  if (::getppid() != parent) {
    if (fd >= 0) ::close(fd);
    ::kill(::getpid(), SIGTERM);
    return;
  }
  std::thread([fd, parent] {
    if (fd >= 0) {
      pollfd exited{fd, POLLIN, 0};
      while (::poll(&exited, 1, -1) < 0 && errno == EINTR) {
      }
      ::close(fd);
    } else {
      while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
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

}  // namespace vellane
