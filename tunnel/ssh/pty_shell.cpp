#include "pty_shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child_process.hpp"

namespace tunnel {

namespace {

std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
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
  const pid_t pid = forkOnPty(master, size);
  if (pid < 0) {
    // Without a devpts file system there is no terminal to give a shell.
    return Error{std::string("forkpty: ") + std::strerror(errno) + " (is /dev/pts mounted?)"};
  }
  if (pid == 0) {
    // The default signal state, and nothing of the tunnel's: every signal
    // to its default (a tunnel started under nohup or as a shell's
    // background job has some ignored, which would stay ignored in the
    // shell and all it runs) and none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &byDefault, nullptr);
    // None of the tunnel's descriptors may reach the program.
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
