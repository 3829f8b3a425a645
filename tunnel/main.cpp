// The tunnel's entry: command line and environment, start-up, the dispatch
// loop of serve mode, the wait of mirror mode, and the orderly shutdown.
#include <libssh/libssh.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "command_line.hpp"
#include "event_emitter.hpp"
#include "host_key.hpp"
#include "node_binding.hpp"
#include "open_file_limit.hpp"
#include "parent_watch.hpp"
#include "remote_shell_hub.hpp"
#include "ssh_server.hpp"
#include "stdin_reader.hpp"
#include "text.hpp"

namespace tunnel {
namespace {

[[noreturn]] void leave(int status) { std::_Exit(status); }

std::string takeEnvironment(const char* name) {
  const char* value = std::getenv(name);
  std::string text(trimSpace(value != nullptr ? value : ""));
  ::unsetenv(name);
  return text;
}

// What the dispatch loop and the mirror wait react to, in arrival order.
struct MainEvent {
  enum class Kind { Line, StdinEnded, SshServerDone, Shutdown };
  Kind kind;
  std::optional<InCommand> command;  // a line's command; none when the line is not a valid one
  std::optional<Error> error;
};

// Queue of main events. Lines count against the stdin queue's capacity of 32:
// the reader waits while that many lines are pending.
class MainQueue : public LineSink {
 public:
  static constexpr std::size_t kLineCapacity = 32;

  bool pushLine(std::string line, const ShutdownContext& shutdown) override {
    // Decoded here, on the reader's thread, so that a dispatch loop waiting
    // for a remote shell can see what waits behind it.
    auto command = decodeCommand(line);
    std::unique_lock lock(mutex_);
    roomForLine_.wait(lock, [&] { return pendingLines_ < kLineCapacity || shutdown.cancelled() || stopped_; });
    if (shutdown.cancelled() || stopped_) return false;
    ++pendingLines_;
    events_.push_back({MainEvent::Kind::Line, std::move(command), std::nullopt});
    ready_.notify_all();
    return true;
  }
  void inputEnded(std::optional<Error> error) override { push({MainEvent::Kind::StdinEnded, {}, std::move(error)}); }

  // Whether what waits ends the dispatch loop's wait for the remote shell
  // (build, machine): the end of input, shutdown, or a shell-close for it.
  bool cutsShort(const std::string& build, const std::string& machine) {
    std::lock_guard lock(mutex_);
    return std::any_of(events_.begin(), events_.end(), [&](const MainEvent& event) {
      if (event.kind != MainEvent::Kind::Line) return true;
      return event.command && event.command->Cmd == "shell-close" && event.command->Build == build &&
             event.command->Machine == machine;
    });
  }

  void push(MainEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    ready_.notify_all();
  }
  MainEvent pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !events_.empty(); });
    MainEvent event = std::move(events_.front());
    events_.pop_front();
    if (event.kind == MainEvent::Kind::Line) {
      --pendingLines_;
      roomForLine_.notify_all();
    }
    return event;
  }
  // Releases a reader waiting for room (at shutdown).
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    roomForLine_.notify_all();
  }

 private:
  // Guards the events, the count of pending lines and the stop flag.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable roomForLine_;
  std::deque<MainEvent> events_;
  std::size_t pendingLines_ = 0;
  bool stopped_ = false;
};

// Set by the signal handler, read by the signal watch.
int signalEventFd = -1;

void onTerminationSignal(int) {
  const int savedErrno = errno;  // the interrupted code may be about to read it
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(signalEventFd, &one, sizeof one);
  errno = savedErrno;
}

// Cancels the shutdown context on SIGINT or SIGTERM; ends when the context
// is cancelled. The handler runs on whichever thread the signal lands on,
// also one of the tailnet node's runtime, hence its own stack (SA_ONSTACK)
// and nothing but a write.
class SignalWatch {
 public:
  SignalWatch(ShutdownContext& shutdown, MainQueue& queue) : shutdown_(shutdown) {
    signalEventFd = wake_.writeFd();
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    action.sa_flags = SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    thread_ = std::thread([this, &queue] {
      pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {shutdown_.fd(), POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[0].revents != 0 && !shutdown_.cancelled()) {
        shutdown_.cancel();
        queue.push({MainEvent::Kind::Shutdown, {}, std::nullopt});
      }
    });
  }
  void stop() {
    shutdown_.cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  ShutdownContext& shutdown_;
  WakeSignal wake_;
  std::thread thread_;
};

int run(int argc, char** argv) {
  const pid_t parent = ::getppid();
  raiseOpenFileLimit();
  waitForNodeRuntime();
  ::signal(SIGPIPE, SIG_IGN);

  if (argc < 2) {
    std::fputs("usage: vellane-tunnel <serve|mirror> [flags]\n", stderr);
    return 2;
  }
  const CommandLine commandLine = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (commandLine.outcome != CommandLine::Outcome::Run) {
    std::fputs(commandLine.text.c_str(), stderr);
    return commandLine.outcome == CommandLine::Outcome::Help ? 0 : 2;
  }
  const Options& options = commandLine.options;
  if (options.stateDir.empty()) {
    std::fputs("--state-dir is required\n", stderr);
    return 2;
  }
  const std::string authKey = takeEnvironment("TS_AUTHKEY");
  const std::string token = takeEnvironment("VELLANE_SSH_TOKEN");

  EventEmitter emitter(STDOUT_FILENO);
  const auto fail = [&](const std::string& message, int status) {
    emitter.Emit({.Event = "error", .Message = message});
    leave(status);
  };
  if (token.size() < 16) fail("VELLANE_SSH_TOKEN must be at least 16 characters", 2);

  ShutdownContext shutdown;
  MainQueue queue;
  SignalWatch signalWatch(shutdown, queue);
  vellane::endWithParent(parent);

  // libssh sets up its crypto here; without it (a crypto library built
  // without thread support, say) its first cipher would crash.
  if (ssh_init() != SSH_OK) fail("ssh library error: the SSH library could not be initialised", 1);

  auto signer = loadOrCreateHostSigner(options.stateDir);
  if (auto* error = std::get_if<Error>(&signer)) fail("host key error: " + error->message, 1);
  HostSigner& host = std::get<HostSigner>(signer);

  auto started = startNodeListener(shutdown, options.hostname, options.stateDir, options.controlUrl, authKey,
                                   options.listenLocal);
  if (auto* error = std::get_if<Error>(&started)) fail(error->message, 1);
  NodeBinding& binding = std::get<NodeBinding>(started);

  std::thread sshServer([&] {
    auto result = serveSSHPTY(shutdown, *binding.listener, host, token);
    queue.push({MainEvent::Kind::SshServerDone, {}, std::move(result)});
  });

  emitter.Emit({.Event = "ready", .TailnetAddr = binding.TailnetAddr, .ListenAddr = binding.ListenAddr,
                .SSHHostKey = host.publicKey});

  std::unique_ptr<RemoteShellHub> hub;
  if (options.mode == "serve") {
    hub = std::make_unique<RemoteShellHub>(binding.Dial, token, emitter, shutdown);
    startStdinReader(STDIN_FILENO, queue, shutdown);
  } else if (options.mode != "mirror") {
    fail("unknown mode: " + options.mode, 2);
  }

  for (bool running = true; running;) {
    MainEvent event = queue.pop();
    switch (event.kind) {
      case MainEvent::Kind::Shutdown:
        running = false;
        break;
      case MainEvent::Kind::SshServerDone:
        if (event.error) fail(event.error->message, 1);
        running = false;
        break;
      case MainEvent::Kind::StdinEnded:
        if (event.error) fail("stdin read error: " + event.error->message, 1);
        running = false;
        break;
      case MainEvent::Kind::Line: {
        const auto& command = event.command;
        if (!command) {
          emitter.Emit({.Event = "error", .Message = "invalid NDJSON command"});
        } else if (command->Cmd == "ping") {
          emitter.Emit({.Event = "pong"});
        } else {
          hub->Dispatch(*command, [&] { return shutdown.cancelled() || queue.cutsShort(command->Build, command->Machine); });
        }
        break;
      }
    }
  }

  // Orderly shutdown: the hub, then the binding, then the signal watch,
  // which also cancels the shutdown context.
  if (hub) hub->CloseAll();
  queue.stop();
  binding.Close();
  signalWatch.stop();
  sshServer.join();  // every connection has ended and every shell is reaped
  if (hub) hub->Wait();
  return 0;
}

}  // namespace
}  // namespace tunnel

int main(int argc, char** argv) { std::_Exit(tunnel::run(argc, argv)); }
