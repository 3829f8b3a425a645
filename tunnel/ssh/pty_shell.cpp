#include "pty_shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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

#include <cerrno>
#include <cstring>

namespace tunnel {

namespace {

std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// In the child: none of the tunnel's descriptors may reach the program; the
// error pipe closes with the exec. Only what is open is closed: a loop up to
// the open-file limit takes long once that limit is raised. Nothing here may
// allocate (the parent has threads), hence the buffer on the stack.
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

// A descriptor that polls readable once the process has ended: a pidfd on
// Linux, a kqueue watching for its exit elsewhere.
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

// A pipe whose ends close on exec.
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

}  // namespace

Result<PtyShell> startOnPty(const std::string& program, const std::vector<std::string>& env, unsigned cols,
                            unsigned rows) {
  std::vector<std::string> argvText = {program};
  std::vector<std::string> envText = env;
  auto argv = cStrings(argvText);
  auto envp = cStrings(envText);
  winsize size{};
  size.ws_col = static_cast<unsigned short>(cols);
  size.ws_row = static_cast<unsigned short>(rows);

  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  int errorPipe[2];
  if (!closeOnExecPipe(errorPipe)) return Error{std::string("pipe: ") + std::strerror(errno)};
  UniqueFd errorRead(errorPipe[0]);
  UniqueFd errorWrite(errorPipe[1]);

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    // Without a devpts file system there is no terminal to give a shell.
    return Error{std::string("forkpty: ") + std::strerror(errno) + " (is /dev/pts mounted?)"};
  }
  if (pid == 0) {
    // The default signal state, and nothing of the tunnel's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
    closeInheritedDescriptors(errorWrite.get());
    ::execve(program.c_str(), argv.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] const auto n = ::write(errorWrite.get(), &error, sizeof error);
    _exit(127);
  }
  UniqueFd pty(master);
  errorWrite.reset();
  int error = 0;
  ssize_t n;
  do {
    n = ::read(errorRead.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    reapProgram(pid);
    return Error{"exec " + program + ": " + std::strerror(error)};
  }

  ::fcntl(pty.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(pty.get(), F_SETFL, ::fcntl(pty.get(), F_GETFL) | O_NONBLOCK);
  PtyShell shell;
  shell.pty = std::move(pty);
  shell.pid = pid;
  shell.exitNotice = exitNoticeFor(pid);
  return shell;
}

void resizePty(int pty, unsigned cols, unsigned rows) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(cols);
  size.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(pty, TIOCSWINSZ, &size);
}

int reapProgram(pid_t pid) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -1;
  return 1;
}

}  // namespace tunnel
