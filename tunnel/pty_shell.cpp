#include "pty_shell.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
// error pipe closes with the exec.
void closeInheritedDescriptors(int errorPipe) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) {
    if (fd != errorPipe) ::close(fd);
  }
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
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  UniqueFd errorRead(errorPipe[0]);
  UniqueFd errorWrite(errorPipe[1]);

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return Error{std::string("forkpty: ") + std::strerror(errno)};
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
  shell.exitNotice = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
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
