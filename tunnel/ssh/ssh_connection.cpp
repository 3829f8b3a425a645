#include "ssh_connection.hpp"

#include <libssh/server.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "pty_shell.hpp"
#include "shell_environment.hpp"
#include "peer_hangup.hpp"
#include "socket_close.hpp"

namespace tunnel {

namespace {

constexpr std::size_t kBlock = 16384;
// Client input taken off the connection for one PTY and not yet written to
// it; beyond this the connection stops reading its socket until the PTY has
// taken most of it.
constexpr std::size_t kInputBacklog = 256 * 1024;
// A shell hung up on gets this long to pass the hang-up to its jobs and
// run its traps before its process group is killed.
constexpr auto kHangUpGrace = std::chrono::seconds(1);

std::uint32_t clampColumns(std::uint32_t v) { return std::clamp<std::uint32_t>(v, 40, 400); }
std::uint32_t clampRows(std::uint32_t v) { return std::clamp<std::uint32_t>(v, 10, 200); }

// libssh notices a vanished peer in any call, also in those made from inside
// the loop's handlers; the session's socket is closed then and its state is
// an error, while the connected flag may still be set.
bool sessionAlive(ssh_session session) {
  return ssh_is_connected(session) != 0 && ssh_get_fd(session) != SSH_INVALID_SOCKET &&
         (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

// Bytes on their way, consumed from the front; the consumed part is cut
// off only now and then, so that draining stays linear.
struct Pending {
  std::string bytes;
  std::size_t offset = 0;
  bool empty() const { return offset >= bytes.size(); }
  std::size_t size() const { return bytes.size() - offset; }
  std::string_view rest() const { return std::string_view(bytes).substr(offset); }
  void append(std::string_view more) {
    if (offset > 0 && offset >= bytes.size() / 2) {
      bytes.erase(0, offset);
      offset = 0;
    }
    bytes.append(more);
  }
  void consume(std::size_t n) {
    offset += n;
    if (empty()) clear();
  }
  void clear() {
    bytes.clear();
    offset = 0;
  }
};

}  // namespace

// One session channel and, once started, its shell. Output is read from the
// PTY only as far as the client's window and the socket take it, so a
// client that stops reading stalls only its own shell. Input is taken off
// the connection as it comes and waits for the PTY; while a PTY lags too far
// behind, the connection stops reading its socket (libssh keeps the
// channel's window open whatever the application has still to consume, so
// TCP pushes back on the client instead).
struct SessionChannel {
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  std::uint32_t pendingColumns = 120;
  std::uint32_t pendingRows = 36;
  PtyShell shell;             // pid -1 until a shell runs
  bool exited = false;        // the shell ended and was reaped
  int exitCode = 0;
  bool closed = false;        // the peer closed the channel, or it is torn down: nothing starts any more
  bool closeWanted = false;   // to be closed by us (a shell that could not start, or one that ended)
  bool outputEnded = false;   // the PTY has no more output to give
  bool drained = false;       // the last read of the PTY found nothing waiting
  Pending input;              // from the client, not yet taken by the PTY
  Pending output;             // read from the PTY, not yet taken by the channel

  // Set by a hang-up: when what is left of the shell's process group is
  // killed; cleared once the group is gone.
  std::optional<std::chrono::steady_clock::time_point> killAt;

  bool started() const { return shell.pid > 0; }
  int pty() const { return shell.pty.get(); }

  // As a terminal that closes: the PTY's master side goes, so that the
  // kernel hangs up the shell's session (SIGHUP to the shell, which passes
  // it on to its jobs and runs its traps, and, once the shell has gone, to
  // what is left in its process group, such as a start-up file's helper).
  // The process group is killed after a grace, unless it is gone by then:
  // the grace runs on after the shell exits, so that a helper that heard
  // the hang-up can finish its own clean-up.
  void hangUp() {
    shell.pty.reset();
    if (started() && !exited && !killAt) killAt = std::chrono::steady_clock::now() + kHangUpGrace;
  }
  // The shell is reaped and nothing is left in its process group. Until
  // then the group's id cannot be reused, so killing it hits only its own.
  bool groupGone() const { return exited && ::kill(-shell.pid, 0) != 0 && errno == ESRCH; }
  void killShell() {
    if (started() && (!exited || (killAt && !groupGone()))) ::kill(-shell.pid, SIGKILL);
    killAt.reset();
  }
  bool exitNoticed() const {
    pollfd fd{shell.exitNotice.get(), POLLIN, 0};
    return !shell.exitNotice.valid() || ::poll(&fd, 1, 0) > 0;
  }
  void reap() {
    if (!started() || exited) return;
    exitCode = reapProgram(shell.pid);
    exited = true;
    shell.exitNotice.reset();
    if (killAt && groupGone()) killAt.reset();
  }
};

namespace {

void startShell(SessionChannel& s) {
  auto started = startOnPty(defaultLoginShell(), sanitizedPTYEnv(currentEnvironment()),
                            clampColumns(s.pendingColumns), clampRows(s.pendingRows));
  if (auto* shell = std::get_if<PtyShell>(&started)) {
    s.shell = std::move(*shell);
  } else {
    // The peer learns only that its shell request failed; whoever runs the
    // tunnel learns why. Only an authenticated peer gets this far.
    std::fprintf(stderr, "vellane-tunnel: shell start failed: %s\n", std::get<Error>(started).message.c_str());
  }
}

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto& s = *static_cast<SessionChannel*>(userdata);
  // Extended data, and input that no shell will ever read, is dropped.
  if (!is_stderr && !s.closed && (!s.started() || s.shell.pty.valid())) {
    s.input.append(std::string_view(static_cast<const char*>(data), len));
  }
  return static_cast<int>(len);
}

int onPtyRequest(ssh_session, ssh_channel, const char*, int width, int height, int, int, void* userdata) {
  auto& s = *static_cast<SessionChannel*>(userdata);
  if (s.closed) return -1;
  s.pendingColumns = static_cast<std::uint32_t>(width);
  s.pendingRows = static_cast<std::uint32_t>(height);
  return 0;
}

void onWindowChange(SessionChannel& s, int width, int height) {
  if (s.shell.pty.valid()) {
    resizePty(s.pty(), clampColumns(static_cast<std::uint32_t>(width)), clampRows(static_cast<std::uint32_t>(height)));
  }
}

int onShell(ssh_session, ssh_channel, void* userdata) {
  auto& s = *static_cast<SessionChannel*>(userdata);
  // One shell per channel, and none on a channel the peer has closed.
  if (s.closed || s.started() || s.closeWanted) return -1;
  startShell(s);
  if (s.started()) return 0;
  s.closeWanted = true;  // after the failure reply
  return -1;
}

int refuseExec(ssh_session, ssh_channel, const char*, void*) { return -1; }
int refuseEnv(ssh_session, ssh_channel, const char*, const char*, void*) { return -1; }
int refuseSubsystem(ssh_session, ssh_channel, const char*, void*) { return -1; }

// The peer closed the channel, or the connection is being torn down.
void endChannel(SessionChannel& s) {
  s.closed = true;
  s.hangUp();
}

void onChannelClose(ssh_session, ssh_channel, void* userdata) { endChannel(*static_cast<SessionChannel*>(userdata)); }

// The PTY's output, as far as the client's window and the socket take it.
void forwardOutput(SessionChannel& s, ssh_session session) {
  char buf[kBlock];
  for (;;) {
    if (!s.output.empty()) {
      const int n = ssh_channel_write(s.channel, s.output.rest().data(), static_cast<uint32_t>(s.output.rest().size()));
      if (n == SSH_ERROR) {
        s.output.clear();
        s.outputEnded = true;
        return;
      }
      s.output.consume(static_cast<std::size_t>(n));
      if (!s.output.empty()) return;  // the window is full
    }
    if (!s.shell.pty.valid() || s.outputEnded) return;
    const uint32_t window = ssh_channel_window_size(s.channel);
    if (window == 0 || (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0) return;
    const ssize_t n = ::read(s.pty(), buf, std::min<std::size_t>(sizeof buf, window));
    if (n > 0) {
      s.drained = false;
      s.output.bytes.assign(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    s.drained = true;
    if (n < 0 && errno == EAGAIN) return;
    s.outputEnded = true;  // EIO: every slave side is closed
    return;
  }
}

// Client input into the PTY, as far as the PTY takes it.
void forwardInput(SessionChannel& s) {
  while (s.shell.pty.valid() && !s.input.empty()) {
    const ssize_t n = ::write(s.pty(), s.input.rest().data(), s.input.rest().size());
    if (n > 0) {
      s.input.consume(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) s.input.clear();  // the PTY is gone
    return;
  }
  // The memory of a large backlog goes back once it is drained.
  if (s.input.empty() && s.input.bytes.capacity() > 4 * kBlock) std::string().swap(s.input.bytes);
}

// The shell has ended: what it wrote last still goes out before its exit
// status and the channel's close.
void onShellExit(SessionChannel& s) {
  s.reap();
  s.closeWanted = true;
}

// Closes a channel whose shell could not start, or whose shell has ended
// once the output it left in the PTY has gone out (its exit status first).
void finishChannel(SessionChannel& s, ssh_session session) {
  if (!s.closeWanted || s.closed || ssh_channel_is_closed(s.channel)) return;
  if (s.exited) {
    if (s.shell.pty.valid()) {
      forwardOutput(s, session);
      if (!s.output.empty() || !s.drained) return;  // held back by the window or the socket
    }
    ssh_channel_request_send_exit_status(s.channel, static_cast<uint32_t>(s.exitCode));
    s.shell.pty.reset();
    ssh_channel_send_eof(s.channel);
  }
  ssh_channel_close(s.channel);
  s.closeWanted = false;
}

// libssh may keep a freed channel until the peer's close arrives; it must
// not call back into the released record then. The shell is gone by now.
void releaseChannel(SessionChannel& s) {
  s.closed = true;
  s.killShell();
  s.reap();
  ssh_remove_channel_callbacks(s.channel, &s.callbacks);
  ssh_channel_free(s.channel);
}

// Hangs up on every shell of a connection that ends, waits out their grace
// together (or until their process groups are gone), and kills what is left.
void hangUpAll(std::list<std::unique_ptr<SessionChannel>>& channels) {
  for (auto& s : channels) endChannel(*s);
  const auto deadline = std::chrono::steady_clock::now() + kHangUpGrace;
  for (;;) {
    std::vector<pollfd> fds;
    for (auto& s : channels) {
      if (!s->killAt) continue;
      if (s->exitNoticed()) s->reap();
      if (!s->exited) fds.push_back({s->shell.exitNotice.get(), POLLIN, 0});
      else if (s->groupGone()) s->killAt.reset();
    }
    const bool waiting = std::any_of(channels.begin(), channels.end(), [](const auto& s) { return s->killAt.has_value(); });
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (!waiting || left <= 0) return;
    // A group's last members leave without notice: look again now and then.
    ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 50)));
  }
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

Connection::Connection(ssh_session session, const std::string& token) : session_(session), token_(token) {
  serverCallbacks_.userdata = this;
  serverCallbacks_.auth_password_function = onPassword;
  serverCallbacks_.channel_open_request_session_function = onSessionChannelOpen;
  ssh_callbacks_init(&serverCallbacks_);
  ssh_set_server_callbacks(session_, &serverCallbacks_);
  // window-change comes through the message callback: libssh answers no
  // request that a channel callback handles, and a client may want a reply.
  ssh_set_message_callback(session_, onMessage, this);
  sessionCallbacks_.userdata = this;
  sessionCallbacks_.global_request_function = onGlobalRequest;
  ssh_callbacks_init(&sessionCallbacks_);
  ssh_set_callbacks(session_, &sessionCallbacks_);
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD);
  // Nothing may wait on the peer: every call returns at once and the loops
  // poll for what is pending.
  ssh_set_blocking(session_, 0);
}

Connection::~Connection() {
  // Every shell is hung up on, then killed and reaped; then the session
  // goes, with its socket.
  hangUpAll(channels_);
  for (auto& s : channels_) releaseChannel(*s);
  channels_.clear();
  resetIfUnsent(ssh_get_fd(session_));
  ssh_disconnect(session_);
  ssh_free(session_);
}

int Connection::onPassword(ssh_session, const char*, const char* password, void* userdata) {
  auto& conn = *static_cast<Connection*>(userdata);
  // libssh hands the password over as a C string; one with a NUL in it
  // comes as none (patches/libssh/), so it is never cut short.
  if (!conn.refused() && tokenMatches(password != nullptr ? password : "", conn.token_)) {
    conn.authenticated_ = true;
    return SSH_AUTH_SUCCESS;
  }
  ++conn.failedPasswords_;
  return SSH_AUTH_DENIED;
}

ssh_channel Connection::onSessionChannelOpen(ssh_session session, void* userdata) {
  auto& conn = *static_cast<Connection*>(userdata);
  if (!conn.authenticated_) return nullptr;
  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr) return nullptr;
  auto s = std::make_unique<SessionChannel>();
  s->channel = channel;
  s->callbacks.userdata = s.get();
  s->callbacks.channel_data_function = onData;
  s->callbacks.channel_close_function = onChannelClose;
  s->callbacks.channel_pty_request_function = onPtyRequest;
  s->callbacks.channel_shell_request_function = onShell;
  s->callbacks.channel_exec_request_function = refuseExec;
  s->callbacks.channel_env_request_function = refuseEnv;
  s->callbacks.channel_subsystem_request_function = refuseSubsystem;
  ssh_callbacks_init(&s->callbacks);
  ssh_set_channel_callbacks(channel, &s->callbacks);
  conn.channels_.push_back(std::move(s));
  return channel;
}

int Connection::onMessage(ssh_session, ssh_message message, void* userdata) {
  auto& conn = *static_cast<Connection*>(userdata);
  // A session channel reaches onSessionChannelOpen; any other kind is
  // refused as RFC 4254 has it for a type the server does not serve.
  if (ssh_message_type(message) == SSH_REQUEST_CHANNEL_OPEN && ssh_message_subtype(message) != SSH_CHANNEL_SESSION) {
    constexpr std::uint32_t kUnknownChannelType = 3;  // SSH_OPEN_UNKNOWN_CHANNEL_TYPE
    ssh_message_channel_request_open_reply_refuse(message, kUnknownChannelType, "only session channels supported");
    return 0;
  }
  if (ssh_message_type(message) != SSH_REQUEST_CHANNEL || ssh_message_subtype(message) != SSH_CHANNEL_REQUEST_WINDOW_CHANGE) {
    return 1;  // libssh's default reply
  }
  ssh_channel channel = ssh_message_channel_request_channel(message);
  for (auto& s : conn.channels_) {
    if (s->channel != channel) continue;
    // The accessors of the message's sizes are marked deprecated; libssh
    // has no other way to them from here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    onWindowChange(*s, ssh_message_channel_request_pty_width(message), ssh_message_channel_request_pty_height(message));
#pragma GCC diagnostic pop
  }
  ssh_message_channel_request_reply_success(message);  // sent only when asked for
  return 0;
}

// Global requests that want an answer are refused (keepalives included).
void Connection::onGlobalRequest(ssh_session, ssh_message message, void*) { ssh_message_reply_default(message); }

void Connection::run(const ShutdownContext& shutdown) {
  ssh_event event = ssh_event_new();
  if (event == nullptr || ssh_event_add_session(event, session_) != SSH_OK) {
    if (event != nullptr) ssh_event_free(event);
    return;
  }
  // The loop polls the socket, the shutdown signal and each shell's PTY and
  // exit notice itself, and lets libssh process the socket only when it is
  // ready; no call into libssh waits for the peer.
  std::vector<pollfd> fds;
  std::vector<SessionChannel*> owners;  // per entry of fds after the first two
  PeerHangup hangup(ssh_get_fd(session_));
  while (!shutdown.cancelled() && sessionAlive(session_)) {
    // While a PTY lags too far behind its input, the connection waits for it
    // and nothing else moves: libssh would read the socket on any call.
    const bool backlogged = std::any_of(channels_.begin(), channels_.end(), [](const auto& s) {
      return s->input.size() > kInputBacklog && s->shell.pty.valid();
    });
    if (!backlogged) {
      for (auto& channel : channels_) finishChannel(*channel, session_);
      // Closing a channel writes to a peer that may have gone, and libssh
      // drops the socket on a failed write: nothing would wake the poll.
      if (!sessionAlive(session_)) break;
    }
    const bool writePending = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
    // A backlogged connection does not read its socket, yet still notices
    // its peer going away.
    const pollfd socket = backlogged ? hangup.pollEntry()
                                     : pollfd{ssh_get_fd(session_), static_cast<short>(POLLIN | (writePending ? POLLOUT : 0)), 0};
    fds.assign({socket, {shutdown.fd(), POLLIN, 0}});
    owners.clear();
    for (auto& channel : channels_) {
      SessionChannel& s = *channel;
      short events = 0;
      if (s.shell.pty.valid()) {
        if (!backlogged && !s.outputEnded && s.output.empty() && !writePending &&
            ssh_channel_window_size(s.channel) > 0) {
          events |= POLLIN;
        }
        if (!s.input.empty()) events |= POLLOUT;
      }
      if (events != 0) {
        fds.push_back({s.pty(), events, 0});
        owners.push_back(&s);
      }
      if (s.shell.exitNotice.valid()) {
        fds.push_back({s.shell.exitNotice.get(), POLLIN, 0});
        owners.push_back(&s);
      }
    }
    // The earliest end of a hang-up's grace bounds the wait.
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    for (auto& channel : channels_) {
      if (!channel->killAt) continue;
      const auto left = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(*channel->killAt - now).count());
      timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    for (auto& channel : channels_) {
      if (channel->killAt && *channel->killAt <= std::chrono::steady_clock::now()) channel->killShell();
    }
    if (fds[1].revents != 0) break;
    if (backlogged && fds[0].revents != 0 && hangup.happened(fds[0].revents)) break;
    if (!backlogged && fds[0].revents != 0 && ssh_event_dopoll(event, 0) == SSH_ERROR) break;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      SessionChannel& s = *owners[i - 2];
      if (fds[i].fd == s.shell.exitNotice.get()) {
        onShellExit(s);
      } else if (fds[i].fd == s.pty()) {
        if (fds[i].revents & POLLOUT) forwardInput(s);
        if (!backlogged && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) forwardOutput(s, session_);
      }
    }
    if (backlogged) continue;
    // Output held back by a full window goes on as the window opens.
    for (auto& channel : channels_) {
      if (!channel->output.empty()) forwardOutput(*channel, session_);
    }
    // Channels that both sides have closed are released once what their
    // hang-up left has gone.
    channels_.remove_if([&](const std::unique_ptr<SessionChannel>& s) {
      if (!ssh_channel_is_closed(s->channel) || s->killAt) return false;
      releaseChannel(*s);
      return true;
    });
  }
  ssh_event_remove_session(event, session_);
  ssh_event_free(event);
}

}  // namespace tunnel
