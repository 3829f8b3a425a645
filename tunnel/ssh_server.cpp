// The SSH terminal server. Each connection runs on a thread of its own with
// one event loop over the SSH socket, its shells' PTYs and exit notices, and
// the shutdown signal: libssh allows only one thread per session at a time.
#include "ssh_server.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shell_environment.hpp"
#include "watchdog.hpp"

namespace tunnel {

namespace {

constexpr auto kHandshakeDeadline = std::chrono::seconds(15);
constexpr std::size_t kCopyBuffer = 16384;

std::uint32_t clampColumns(std::uint32_t v) { return std::clamp<std::uint32_t>(v, 40, 400); }
std::uint32_t clampRows(std::uint32_t v) { return std::clamp<std::uint32_t>(v, 10, 200); }

// One session channel and, once started, its shell.
struct SessionChannel {
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  std::uint32_t pendingColumns = 120;
  std::uint32_t pendingRows = 36;
  int pty = -1;       // master side, once the shell runs
  pid_t pid = -1;     // the shell, once started
  int pidfd = -1;     // readable when the shell has ended
  bool exited = false;
  bool closed = false;        // the peer closed the channel or it was torn down
  std::string pendingInput;   // input the PTY has not taken yet
  bool outputEnded = false;   // the PTY has no more output to give
};

struct Connection {
  const std::string* token = nullptr;
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  bool authenticated = false;
  std::list<std::unique_ptr<SessionChannel>> channels;
  ssh_server_callbacks_struct serverCallbacks{};
  ssh_callbacks_struct sessionCallbacks{};
};

void closePty(SessionChannel& s) {
  if (s.pty < 0) return;
  ::close(s.pty);
  s.pty = -1;
}

void killShell(SessionChannel& s) {
  if (s.pid > 0 && !s.exited) ::kill(-s.pid, SIGKILL);
}

// Reaps the shell; blocks only after it was killed or has ended.
int reap(SessionChannel& s) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(s.pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  s.exited = true;
  if (s.pidfd >= 0) {
    ::close(s.pidfd);
    s.pidfd = -1;
  }
  if (rc < 0) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -1;
  return 1;
}

// Forwards what the PTY has; false once it has no more to give.
bool pumpOutput(SessionChannel& s) {
  char buf[kCopyBuffer];
  for (;;) {
    const ssize_t n = ::read(s.pty, buf, sizeof buf);
    if (n > 0) {
      if (ssh_channel_write(s.channel, buf, static_cast<uint32_t>(n)) == SSH_ERROR) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;  // EIO: every slave side is closed
  }
}

void flushInput(SessionChannel& s) {
  while (!s.pendingInput.empty() && s.pty >= 0) {
    const ssize_t n = ::write(s.pty, s.pendingInput.data(), s.pendingInput.size());
    if (n > 0) {
      s.pendingInput.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) s.pendingInput.clear();  // the PTY is gone
    return;
  }
}

void onPty(SessionChannel& s, int revents) {
  if (s.pty < 0) return;
  if (revents & POLLOUT) flushInput(s);
  if (!s.outputEnded && (revents & (POLLIN | POLLHUP | POLLERR))) {
    if (!pumpOutput(s)) {
      // No more output: tell the client, and keep the PTY for the waiter.
      s.outputEnded = true;
      ssh_channel_send_eof(s.channel);
    }
  }
}

// The waiter: the shell has ended.
void onShellExit(SessionChannel& s) {
  if (s.exited) return;
  const int code = reap(s);
  // Output written just before the end is still in the PTY: send it first.
  if (s.pty >= 0) pumpOutput(s);
  ssh_channel_request_send_exit_status(s.channel, static_cast<uint32_t>(code));
  closePty(s);
  ssh_channel_send_eof(s.channel);
  ssh_channel_close(s.channel);
}

std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

bool startShell(SessionChannel& s) {
  std::string shell = defaultLoginShell();
  std::vector<std::string> argvText = {shell};
  std::vector<std::string> envText = sanitizedPTYEnv(currentEnvironment());
  auto argv = cStrings(argvText);
  auto envp = cStrings(envText);
  winsize size{};
  size.ws_col = static_cast<unsigned short>(clampColumns(s.pendingColumns));
  size.ws_row = static_cast<unsigned short>(clampRows(s.pendingRows));

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return false;
  if (pid == 0) {
    // The child: a new session with the PTY as its terminal (forkpty), the
    // default signal state, and none of the tunnel's descriptors.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
    ::close_range(3, ~0U, 0);
    ::execve(shell.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  s.pty = master;
  s.pid = pid;
  s.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return true;
}

int onPtyRequest(ssh_session, ssh_channel, const char*, int width, int height, int, int, void* userdata) {
  auto& s = *static_cast<SessionChannel*>(userdata);
  s.pendingColumns = static_cast<std::uint32_t>(width);
  s.pendingRows = static_cast<std::uint32_t>(height);
  return 0;
}

int onWindowChange(ssh_session, ssh_channel, int width, int height, int, int, void* userdata) {
  auto& s = *static_cast<SessionChannel*>(userdata);
  if (s.pty >= 0) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(clampColumns(static_cast<std::uint32_t>(width)));
    size.ws_row = static_cast<unsigned short>(clampRows(static_cast<std::uint32_t>(height)));
    ::ioctl(s.pty, TIOCSWINSZ, &size);
  }
  return 0;
}

int onShell(ssh_session, ssh_channel, void* userdata) {
  auto& s = *static_cast<SessionChannel*>(userdata);
  if (s.pid > 0) return -1;  // one shell per channel
  return startShell(s) ? 0 : -1;
}

int refuseExec(ssh_session, ssh_channel, const char*, void*) { return -1; }
int refuseEnv(ssh_session, ssh_channel, const char*, const char*, void*) { return -1; }
int refuseSubsystem(ssh_session, ssh_channel, const char*, void*) { return -1; }

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto& s = *static_cast<SessionChannel*>(userdata);
  if (is_stderr || s.pty < 0) return static_cast<int>(len);
  s.pendingInput.append(static_cast<const char*>(data), len);
  flushInput(s);  // the loop waits for the PTY to take the rest
  return static_cast<int>(len);
}

// The peer closed the channel, or the connection is being torn down.
void endChannel(SessionChannel& s) {
  if (s.closed) return;
  s.closed = true;
  killShell(s);
  closePty(s);
  if (s.pid > 0 && !s.exited) reap(s);
}

void onChannelClose(ssh_session, ssh_channel, void* userdata) { endChannel(*static_cast<SessionChannel*>(userdata)); }

// libssh may keep a freed channel until the peer's close arrives; it must
// not call back into the released record then.
void releaseChannel(SessionChannel& s) {
  endChannel(s);
  ssh_remove_channel_callbacks(s.channel, &s.callbacks);
  ssh_channel_free(s.channel);
}

ssh_channel onSessionChannelOpen(ssh_session session, void* userdata) {
  auto& conn = *static_cast<Connection*>(userdata);
  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr) return nullptr;
  auto s = std::make_unique<SessionChannel>();
  s->channel = channel;
  s->callbacks.userdata = s.get();
  s->callbacks.channel_data_function = onData;
  s->callbacks.channel_close_function = onChannelClose;
  s->callbacks.channel_pty_request_function = onPtyRequest;
  s->callbacks.channel_shell_request_function = onShell;
  s->callbacks.channel_pty_window_change_function = onWindowChange;
  s->callbacks.channel_exec_request_function = refuseExec;
  s->callbacks.channel_env_request_function = refuseEnv;
  s->callbacks.channel_subsystem_request_function = refuseSubsystem;
  ssh_callbacks_init(&s->callbacks);
  ssh_set_channel_callbacks(channel, &s->callbacks);
  conn.channels.push_back(std::move(s));
  return channel;
}

int onPassword(ssh_session, const char*, const char* password, void* userdata) {
  auto& conn = *static_cast<Connection*>(userdata);
  if (tokenMatches(password != nullptr ? password : "", *conn.token)) {
    conn.authenticated = true;
    return SSH_AUTH_SUCCESS;
  }
  return SSH_AUTH_DENIED;
}

// Global requests that want an answer are refused (keepalives included).
void onGlobalRequest(ssh_session, ssh_message message, void*) { ssh_message_reply_default(message); }

// libssh notices a vanished peer in any call, also in those made from inside
// the loop's handlers; the session's socket is closed then and its state is
// an error, while the connected flag may still be set.
bool sessionAlive(ssh_session session) {
  return ssh_is_connected(session) != 0 && ssh_get_fd(session) != SSH_INVALID_SOCKET &&
         (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

// Runs one accepted connection; `session` owns the socket `socket`.
void handleSSHConn(const ShutdownContext& shutdown, ssh_session session, int socket, const std::string& token) {
  Connection conn;
  conn.token = &token;
  conn.session = session;

  conn.serverCallbacks.userdata = &conn;
  conn.serverCallbacks.auth_password_function = onPassword;
  conn.serverCallbacks.channel_open_request_session_function = onSessionChannelOpen;
  ssh_callbacks_init(&conn.serverCallbacks);
  ssh_set_server_callbacks(conn.session, &conn.serverCallbacks);
  conn.sessionCallbacks.userdata = &conn;
  conn.sessionCallbacks.global_request_function = onGlobalRequest;
  ssh_callbacks_init(&conn.sessionCallbacks);
  ssh_set_callbacks(conn.session, &conn.sessionCallbacks);
  ssh_set_auth_methods(conn.session, SSH_AUTH_METHOD_PASSWORD);

  conn.event = ssh_event_new();
  {
    Watchdog deadline(socket, kHandshakeDeadline, shutdown);
    bool ok = ssh_handle_key_exchange(conn.session) == SSH_OK && ssh_event_add_session(conn.event, conn.session) == SSH_OK;
    while (ok && !conn.authenticated && !shutdown.cancelled()) {
      if (ssh_event_dopoll(conn.event, 200) == SSH_ERROR || !sessionAlive(conn.session)) ok = false;
    }
    deadline.finish();
    if (!ok) conn.authenticated = false;
  }

  // The connection's loop: it polls the SSH socket, the shutdown signal and
  // each shell's PTY and exit notice itself, and lets libssh process the
  // socket only when it has input. The handlers of PTYs and exit notices
  // thus never run inside libssh.
  std::vector<pollfd> fds;
  std::vector<SessionChannel*> owners;  // per entry of fds after the first two
  while (conn.authenticated && !shutdown.cancelled() && sessionAlive(conn.session)) {
    fds.assign({{ssh_get_fd(conn.session), POLLIN, 0}, {shutdown.fd(), POLLIN, 0}});
    owners.clear();
    for (auto& channel : conn.channels) {
      SessionChannel& s = *channel;
      short events = 0;
      if (!s.outputEnded) events |= POLLIN;
      if (!s.pendingInput.empty()) events |= POLLOUT;
      if (s.pty >= 0 && events != 0) {
        fds.push_back({s.pty, events, 0});
        owners.push_back(&s);
      }
      if (s.pidfd >= 0) {
        fds.push_back({s.pidfd, POLLIN, 0});
        owners.push_back(&s);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0 && ssh_event_dopoll(conn.event, 0) == SSH_ERROR) break;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      SessionChannel& s = *owners[i - 2];
      if (s.closed) continue;
      if (fds[i].fd == s.pidfd) {
        onShellExit(s);
      } else if (fds[i].fd == s.pty) {
        onPty(s, fds[i].revents);
      }
    }
    // Channels that both sides have closed are released.
    conn.channels.remove_if([&](const std::unique_ptr<SessionChannel>& s) {
      if (!ssh_channel_is_closed(s->channel)) return false;
      releaseChannel(*s);
      return true;
    });
  }

  // The peer went away or the tunnel shuts down: kill every shell and
  // release everything of the connection.
  for (auto& s : conn.channels) releaseChannel(*s);
  conn.channels.clear();
  ssh_event_remove_session(conn.event, conn.session);
  ssh_event_free(conn.event);
  ssh_disconnect(conn.session);
  ssh_free(conn.session);
}

// A copy of the host key for the bind, which takes ownership of what it is given.
ssh_key duplicateKey(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64) != SSH_OK) return nullptr;
  ssh_key copy = nullptr;
  ssh_pki_import_privkey_base64(b64, nullptr, nullptr, nullptr, &copy);
  ssh_string_free_char(b64);
  return copy;
}

}  // namespace

bool tokenMatches(const std::string& offered, const std::string& token) {
  if (offered.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(offered[i] ^ token[i]);
  }
  return diff == 0;
}

std::optional<Error> serveSSHPTY(const ShutdownContext& shutdown, Listener& listener, ssh_key hostKey,
                                 const std::string& token) {
  if (token.size() < 16) return Error{"VELLANE_SSH_TOKEN must be at least 16 characters"};
  ssh_bind bind = ssh_bind_new();
  ssh_key key = duplicateKey(hostKey);
  if (bind == nullptr || key == nullptr || ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    if (bind != nullptr) ssh_bind_free(bind);
    return Error{"ssh server: cannot use the host key"};
  }

  // Connections run on detached threads; the server waits for all of them
  // before it returns, so that every shell has been killed and reaped.
  std::mutex activeMutex;  // guards active
  std::condition_variable allDone;
  std::size_t active = 0;
  std::optional<Error> result;
  for (;;) {
    auto accepted = listener.accept(shutdown);
    if (auto* error = std::get_if<Error>(&accepted)) {
      if (!shutdown.cancelled()) result = *error;
      break;
    }
    UniqueFd fd = std::move(std::get<UniqueFd>(accepted));
    const int socket = fd.get();
    ssh_session session = ssh_new();
    if (session == nullptr) continue;
    if (ssh_bind_accept_fd(bind, session, fd.release()) != SSH_OK) {
      if (ssh_get_fd(session) != socket) ::close(socket);  // libssh did not take it
      ssh_free(session);
      continue;
    }
    {
      std::lock_guard lock(activeMutex);
      ++active;
    }
    std::thread([&, session, socket] {
      handleSSHConn(shutdown, session, socket, token);
      std::lock_guard lock(activeMutex);
      if (--active == 0) allDone.notify_all();
    }).detach();
  }
  std::unique_lock lock(activeMutex);
  allDone.wait(lock, [&] { return active == 0; });
  ssh_bind_free(bind);
  return result;
}

}  // namespace tunnel
