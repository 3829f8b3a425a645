#include "child_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

#ifdef __linux__
#include <linux/close_range.h>
#include <pty.h>
#include <sys/syscall.h>
#else
#include <libproc.h>
#include <sys/event.h>
// macOS declares forkpty in <util.h>, which not every SDK carries.
extern "C" int forkpty(int* master, char* name, struct termios* modes, struct winsize* size);
#endif

namespace tunnel {

pid_t forkOnPty(int& master, const winsize& size) {
  winsize copy = size;
  return ::forkpty(&master, nullptr, nullptr, &copy);
}

// Only what is open is closed: a loop up to the open-file limit takes long
// once that limit is raised. Nothing here may allocate (the parent has
// threads), hence the buffer on the stack.
void closeInheritedDescriptors(int errorPipe) {
#ifdef __linux__
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#else
  proc_fdinfo listed[4096];
  const int bytes = ::proc_pidinfo(::getpid(), PROC_PIDLISTFDS, 0, listed, sizeof listed);
  if (bytes > 0 && static_cast<std::size_t>(bytes) < sizeof listed) {
    for (int i = 0; i < bytes / static_cast<int>(sizeof listed[0]); ++i) {
      if (listed[i].proc_fd > 2 && listed[i].proc_fd != errorPipe) ::close(listed[i].proc_fd);
    }
    return;
  }
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) {
    if (fd != errorPipe) ::close(fd);
  }
}

// A pidfd on Linux, a kqueue watching for the exit elsewhere.
UniqueFd exitNoticeFor(pid_t pid) {
#ifdef __linux__
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  UniqueFd queue(::kqueue());
  if (!queue.valid()) return queue;
  ::fcntl(queue.get(), F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) == 0) return queue;
  // The process has already ended: a notice that is readable at once.
  int ends[2];
  if (::pipe(ends) != 0) return UniqueFd();
  UniqueFd notice(ends[0]);
  const char byte = 0;
  [[maybe_unused]] const auto n = ::write(ends[1], &byte, 1);
  ::close(ends[1]);
  ::fcntl(notice.get(), F_SETFD, FD_CLOEXEC);
  return notice;
#endif
}

bool closeOnExecPipe(int ends[2]) {
#ifdef __linux__
  return ::pipe2(ends, O_CLOEXEC) == 0;
#else
  if (::pipe(ends) != 0) return false;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

}  // namespace tunnel
