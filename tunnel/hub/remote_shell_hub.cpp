// The remote shell hub. Each remote shell's SSH session lives on one thread
// (libssh allows one thread per session at a time): the thread that opened
// it goes on to pump its output, and input, resize and close reach it
// through a queue and a wake-up descriptor, so that inputs for one shell
// keep their order of arrival.
#include "remote_shell_hub.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

#include "base64.hpp"
#include "socket_close.hpp"
#include "text.hpp"
#include "wake_signal.hpp"
#include "watchdog.hpp"

namespace tunnel {

namespace {

constexpr auto kDialDeadline = std::chrono::seconds(15);
constexpr auto kHandshakeDeadline = std::chrono::seconds(15);
constexpr std::size_t kOutputBlock = 16384;
// Input that may wait for one remote shell; beyond it the dispatch loop
// waits for the shell to take some, so that the host's pipe pushes back.
constexpr std::size_t kMaxQueuedInput = 1 << 20;
// A remote shell that takes no input at all for this long is closed.
constexpr auto kInputStall = std::chrono::seconds(15);
constexpr auto kInputPoll = std::chrono::milliseconds(20);

// The pair itself, not a joined text: no choice of build and machine may
// name another pair's shell.
RemoteShellHub::SessionKey sessionKey(const std::string& build, const std::string& machine) { return {build, machine}; }

std::int64_t clampOr(std::int64_t value, std::int64_t low, std::int64_t high) { return std::clamp(value, low, high); }

}  // namespace

Result<PinnedHostKey> pinnedHostKeyCallback(const std::string& text) {
  const std::string_view line = trimSpace(text);
  if (line.find_first_of("\r\n") != std::string_view::npos) return Error{"invalid peerHostKey: must be a single line"};

  SshKey key = authorizedKey(line);
  if (key == nullptr) return Error{"invalid peerHostKey: no key found"};
  PinnedHostKey pinned;
  pinned.key_ = std::move(key);
  return pinned;
}

bool PinnedHostKey::matches(ssh_key serverKey) const {
  return serverKey != nullptr && ssh_key_cmp(serverKey, key_.get(), SSH_KEY_CMP_PUBLIC) == 0;
}

// remotePTYSession: one SSH client connection with its session channel.
// Everything that touches the session runs on its own thread; other threads
// reach it through a queue of operations and a wake-up descriptor.
class RemoteShellHub::RemoteShell {
 public:
  RemoteShell(std::string build, std::string machine, EventEmitter& emitter)
      : build(std::move(build)),
        machine(std::move(machine)),
        emitter_(emitter) {}
  ~RemoteShell() {
    if (channel_ != nullptr) {
      ssh_remove_channel_callbacks(channel_, &callbacks_);
      ssh_channel_close(channel_);
      ssh_channel_free(channel_);
    }
    if (session_ != nullptr) {
      ssh_disconnect(session_);
      ssh_free(session_);
    }
    resetIfUnsent(socket_.get());
  }

  const std::string build;
  const std::string machine;

  // Open's steps: handshake, then the session with its PTY and shell, all
  // within one deadline and given up on shutdown. Each gives the failure
  // message, if any.
  std::optional<std::string> open(UniqueFd socket, const std::string& peerAddr, const std::string& token,
                                  const PinnedHostKey& pinned, const ShutdownContext& shutdown, std::int64_t cols,
                                  std::int64_t rows) {
    session_ = ssh_new();
    if (session_ == nullptr) return "ssh handshake failed: out of memory";
    // libssh uses the socket given to it but leaves closing it to its owner.
    socket_ = std::move(socket);
    const int fd = socket_.get();
    socket_t raw = fd;
    const int noConfig = 0;
    const long timeout = 15;
    const std::string host = peerAddr.substr(0, peerAddr.rfind(':'));
    ssh_options_set(session_, SSH_OPTIONS_FD, &raw);
    ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(session_, SSH_OPTIONS_USER, "vellane");
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);

    Watchdog deadline(fd, kHandshakeDeadline, shutdown);
    if (ssh_connect(session_) != SSH_OK) {
      // A tunnel closes the connections of an address whose handshakes keep
      // failing before it says a word, for a few seconds.
      const bool refused = !deadline.fired() && ssh_get_serverbanner(session_) == nullptr;
      return std::string("ssh handshake failed: ") +
             (refused ? "the peer refused the connection (a tunnel does so for a few seconds after many failed "
                        "handshakes from this address): "
                      : "") +
             ssh_get_error(session_);
    }
    // The host key is checked before the password is sent.
    ssh_key serverKey = nullptr;
    ssh_get_server_publickey(session_, &serverKey);
    const bool pinnedKey = pinned.matches(serverKey);
    ssh_key_free(serverKey);
    if (!pinnedKey) return "ssh handshake failed: SSH host key mismatch (pinned key verification failed)";
    if (ssh_userauth_password(session_, nullptr, token.c_str()) != SSH_AUTH_SUCCESS) {
      return "ssh handshake failed: unable to authenticate, the password was refused";
    }

    channel_ = ssh_channel_new(session_);
    if (channel_ == nullptr || ssh_channel_open_session(channel_) != SSH_OK) {
      return std::string("ssh session failed: ") + ssh_get_error(session_);
    }
    const int c = cols == 0 ? 120 : static_cast<int>(clampOr(cols, 40, 400));
    const int r = rows == 0 ? 36 : static_cast<int>(clampOr(rows, 10, 200));
    // An empty list of terminal modes: the remote terminal does not depend
    // on this process's own, which libssh would send when given no list.
    static constexpr unsigned char kNoModes[] = {0};  // TTY_OP_END
    const int requested = ssh_channel_request_pty_size_modes(channel_, "xterm-256color", c, r, kNoModes, sizeof kNoModes);
    if (requested != SSH_OK) {
      return std::string("request pty failed: ") + ssh_get_error(session_);
    }
    if (ssh_channel_request_shell(channel_) != SSH_OK) {
      return std::string("start remote shell failed: ") + ssh_get_error(session_);
    }
    deadline.finish();
    return std::nullopt;
  }

  // Queues input for the remote shell, in order.
  void input(std::string bytes) {
    {
      std::lock_guard lock(writeMu);
      queuedInput_ += bytes.size();
      ops_.push_back({Op::Kind::Input, std::move(bytes), 0, 0});
    }
    wake_.signal();
  }

  enum class Room { Free, Gone, Interrupted, Stalled };
  // Waits while more input waits than the bound allows: until the shell has
  // taken enough, it is gone, `interrupted` says so, or it has taken nothing
  // at all for the stall deadline.
  Room waitForRoom(const std::function<bool()>& interrupted) {
    std::unique_lock lock(writeMu);
    std::size_t sent = sentInput_;
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
      if (pumpEnded_) return Room::Gone;
      if (queuedInput_ <= kMaxQueuedInput) return Room::Free;
      inputTaken_.wait_for(lock, kInputPoll);
      const auto now = std::chrono::steady_clock::now();
      if (sentInput_ != sent) {
        sent = sentInput_;
        lastProgress = now;
      } else if (now - lastProgress >= kInputStall) {
        return Room::Stalled;
      }
      lock.unlock();
      const bool stop = interrupted();
      lock.lock();
      if (stop) return Room::Interrupted;
    }
  }

  void resize(std::int64_t cols, std::int64_t rows) { enqueue({Op::Kind::Resize, {}, cols, rows}); }
  void close() { enqueue({Op::Kind::Close, {}, 0, 0}); }

  // The output pump: runs until the output ends or the shell is closed.
  // True when the output ended by itself.
  bool pump() {
    ssh_set_blocking(session_, 0);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = onData;
    ssh_callbacks_init(&callbacks_);
    ssh_set_channel_callbacks(channel_, &callbacks_);
    ssh_event event = ssh_event_new();
    if (event == nullptr || ssh_event_add_session(event, session_) != SSH_OK) {
      if (event != nullptr) ssh_event_free(event);
      std::lock_guard lock(writeMu);
      pumpEnded_ = true;
      return true;
    }
    // Output may already wait in libssh's buffer from the set-up.
    deliverBuffered();
    bool ended = false;
    while (runOps()) {
      sendInput();
      if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_) || ssh_is_connected(session_) == 0 ||
          (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
        ended = true;
        break;
      }
      const bool writePending = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
      pollfd fds[2] = {{ssh_get_fd(session_), static_cast<short>(POLLIN | (writePending ? POLLOUT : 0)), 0},
                       {wake_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        ended = true;
        break;
      }
      if (fds[0].revents != 0) ssh_event_dopoll(event, 0);
    }
    ssh_event_remove_session(event, session_);
    ssh_event_free(event);
    {
      std::lock_guard lock(writeMu);
      pumpEnded_ = true;
    }
    inputTaken_.notify_all();
    return ended;
  }

 private:
  struct Op {
    enum class Kind { Input, Resize, Close };
    Kind kind;
    std::string bytes;
    std::int64_t cols;
    std::int64_t rows;
  };

  // Every block of output becomes shell-output events as libssh takes it
  // off the socket, so none waits unseen in its buffer; the error stream
  // is dropped.
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
    auto& shell = *static_cast<RemoteShell*>(userdata);
    if (!is_stderr) shell.emitOutput(std::string_view(static_cast<const char*>(data), len));
    return static_cast<int>(len);
  }

  void emitOutput(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += kOutputBlock) {
      emitter_.Emit({.Event = "shell-output", .Build = build, .Machine = machine,
                     .Data = base64Encode(bytes.substr(at, kOutputBlock))});
    }
  }

  void deliverBuffered() {
    char buf[kOutputBlock];
    for (int n; (n = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, 0)) > 0;) {
      emitOutput(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    while (ssh_channel_read_nonblocking(channel_, buf, sizeof buf, 1) > 0) {
    }
  }

  void enqueue(Op op) {
    {
      std::lock_guard lock(writeMu);
      ops_.push_back(std::move(op));
    }
    wake_.signal();
  }

  // Carries out the queued operations in order; false after a close.
  bool runOps() {
    wake_.drain();
    std::deque<Op> ops;
    {
      std::lock_guard lock(writeMu);
      ops.swap(ops_);
    }
    for (Op& op : ops) {
      switch (op.kind) {
        case Op::Kind::Close: return false;
        case Op::Kind::Input: input_.push_back(std::move(op.bytes)); break;
        case Op::Kind::Resize:
          ssh_channel_change_pty_size(channel_, static_cast<int>(clampOr(op.cols, 40, 400)),
                                      static_cast<int>(clampOr(op.rows, 10, 200)));
          break;
      }
    }
    return true;
  }

  // Input goes out as far as the remote window takes it; the rest waits, in
  // order, without holding up output, closes or other shells.
  void sendInput() {
    while (!input_.empty()) {
      std::string& front = input_.front();
      const std::string_view rest = std::string_view(front).substr(inputOffset_);
      const int n = rest.empty() ? 0 : ssh_channel_write(channel_, rest.data(), static_cast<uint32_t>(rest.size()));
      if (n == SSH_ERROR) {
        input_.clear();  // the channel is gone; the pump ends
        inputOffset_ = 0;
        return;
      }
      inputOffset_ += static_cast<std::size_t>(n);
      {
        std::lock_guard lock(writeMu);
        queuedInput_ -= static_cast<std::size_t>(n);
        sentInput_ += static_cast<std::size_t>(n);
      }
      inputTaken_.notify_all();
      if (inputOffset_ < front.size()) return;
      input_.pop_front();
      inputOffset_ = 0;
    }
  }

  EventEmitter& emitter_;
  UniqueFd socket_;  // closed after the session is freed
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct callbacks_{};
  WakeSignal wake_;
  // Guards ops_ (inputs, resizes and the close, in arrival order) and the
  // input counts and the end flag the dispatch loop waits on.
  std::mutex writeMu;
  std::condition_variable inputTaken_;
  std::deque<Op> ops_;
  std::size_t queuedInput_ = 0;  // input bytes queued or not yet sent
  std::size_t sentInput_ = 0;    // input bytes sent, ever
  bool pumpEnded_ = false;
  std::deque<std::string> input_;  // the pump's own: input taken from ops_, not yet sent
  std::size_t inputOffset_ = 0;
};

RemoteShellHub::RemoteShellHub(DialFunction dial, std::string token, EventEmitter& emitter,
                               const ShutdownContext& shutdown)
    : dial_(std::move(dial)), sharedToken_(std::move(token)), emitter_(emitter), shutdown_(shutdown) {}

RemoteShellHub::~RemoteShellHub() {
  CloseAll();
  Wait();
}

void RemoteShellHub::startTask(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMutex_);
    ++activeTasks_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    std::lock_guard lock(tasksMutex_);
    if (--activeTasks_ == 0) tasksDone_.notify_all();
  }).detach();
}

void RemoteShellHub::Wait() {
  std::unique_lock lock(tasksMutex_);
  tasksDone_.wait(lock, [&] { return activeTasks_ == 0; });
}

void RemoteShellHub::Dispatch(const InCommand& command, const std::function<bool()>& interrupted) {
  if (command.Cmd == "shell-open") {
    startTask([this, command] { Open(command); });
  } else if (command.Cmd == "shell-input") {
    // Queued straight away, so that inputs keep their order of arrival.
    Input(command, interrupted);
  } else if (command.Cmd == "shell-resize") {
    Resize(command);
  } else if (command.Cmd == "shell-close") {
    CloseOne(command.Build, command.Machine);
  }
}

void RemoteShellHub::Open(const InCommand& command) {
  const auto fail = [&](const std::string& message) {
    emitter_.Emit({.Event = "error", .Build = command.Build, .Machine = command.Machine, .Message = message});
  };
  if (command.Build.empty() || command.Machine.empty() || command.PeerAddr.empty() || command.PeerHostKey.empty()) {
    return fail("shell-open requires build, machine, peerAddr, and peerHostKey");
  }
  auto pinned = pinnedHostKeyCallback(command.PeerHostKey);
  if (auto* error = std::get_if<Error>(&pinned)) return fail(error->message);

  // Each binding dials a C string: a NUL byte would cut the address short.
  if (command.PeerAddr.find('\0') != std::string::npos) {
    return fail("dial " + command.PeerAddr + " failed: dial tcp: address contains a NUL byte");
  }
  auto dialed = dial_(shutdown_, std::chrono::steady_clock::now() + kDialDeadline, command.PeerAddr);
  if (auto* error = std::get_if<Error>(&dialed)) {
    return fail("dial " + command.PeerAddr + " failed: " + error->message);
  }
  auto shell = std::make_shared<RemoteShell>(command.Build, command.Machine, emitter_);
  if (auto error = shell->open(std::move(std::get<UniqueFd>(dialed)), command.PeerAddr, sharedToken_,
                               std::get<PinnedHostKey>(pinned), shutdown_, command.Cols, command.Rows)) {
    return fail(*error);
  }

  const SessionKey key = sessionKey(command.Build, command.Machine);
  std::shared_ptr<RemoteShell> replaced;
  {
    std::lock_guard lock(mu);
    if (closed_) return;  // the hub shut down meanwhile: the shell is closed unannounced
    replaced = std::exchange(sessions[key], shell);
  }
  // The replaced shell's own task ends it; its last reference must not
  // linger here while this shell runs.
  if (replaced) replaced->close();
  replaced.reset();
  emitter_.Emit({.Event = "shell-opened", .Build = command.Build, .Machine = command.Machine});

  const bool ended = shell->pump();
  bool current = false;
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(key);
    if (it != sessions.end() && it->second == shell) {
      sessions.erase(it);
      current = true;
    }
  }
  shell.reset();  // closes the session, then the client
  if (ended && current) emitter_.Emit({.Event = "shell-closed", .Build = command.Build, .Machine = command.Machine});
}

std::shared_ptr<RemoteShellHub::RemoteShell> RemoteShellHub::lookup(const SessionKey& key) {
  std::lock_guard lock(mu);
  auto it = sessions.find(key);
  return it == sessions.end() ? nullptr : it->second;
}

void RemoteShellHub::Input(const InCommand& command, const std::function<bool()>& interrupted) {
  auto bytes = base64Decode(command.Data);
  if (!bytes) return;
  const SessionKey key = sessionKey(command.Build, command.Machine);
  auto shell = lookup(key);
  if (!shell) return;
  shell->input(std::move(*bytes));
  if (shell->waitForRoom(interrupted) != RemoteShell::Room::Stalled) return;
  // The remote shell has taken nothing for the stall deadline. Rather than
  // keep what was typed waiting for ever, the shell is closed and the host
  // told so.
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(key);
    if (it == sessions.end() || it->second != shell) return;
    sessions.erase(it);
  }
  shell->close();
  emitter_.Emit({.Event = "error", .Build = command.Build, .Machine = command.Machine,
                 .Message = "shell-input failed: the remote shell is not taking input; it was closed"});
  emitter_.Emit({.Event = "shell-closed", .Build = command.Build, .Machine = command.Machine});
}

void RemoteShellHub::Resize(const InCommand& command) {
  if (auto shell = lookup(sessionKey(command.Build, command.Machine))) shell->resize(command.Cols, command.Rows);
}

void RemoteShellHub::CloseOne(const std::string& build, const std::string& machine) {
  std::shared_ptr<RemoteShell> shell;
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(sessionKey(build, machine));
    if (it == sessions.end()) return;
    shell = std::move(it->second);
    sessions.erase(it);
  }
  shell->close();
}

void RemoteShellHub::CloseAll() {
  std::map<SessionKey, std::shared_ptr<RemoteShell>> all;
  {
    std::lock_guard lock(mu);
    closed_ = true;
    all.swap(sessions);
  }
  for (auto& [key, shell] : all) shell->close();
}

}  // namespace tunnel
