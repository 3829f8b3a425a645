// The SSH terminal server: an accepting thread, a single thread that runs
// all handshakes in progress side by side, and one thread per authenticated
// connection, whose loop runs its channels and shells (libssh allows one
// thread per session at a time).
#include "ssh_server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "ssh_connection.hpp"
#include "ssh_handshakes.hpp"

namespace tunnel {

namespace {

// Handshakes waiting at once: half of the descriptors the open-file limit
// leaves beyond a reserve for shells and the rest of the program, and no
// more than 4096, which libssh's sessions keep within a few tens of MB.
std::size_t handshakeCapacity() {
  rlimit limit{};
  rlim_t files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) files = limit.rlim_cur;
  constexpr rlim_t kReserve = 256;
  return static_cast<std::size_t>(std::clamp<rlim_t>(files > kReserve ? (files - kReserve) / 2 : 1, 16, 4096));
}

// Counts the connection threads; shared with them, so that it outlives the
// server when a failure ends the process.
class ActiveConnections {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void finished() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) allDone_.notify_all();
  }
  void waitForAll() {
    std::unique_lock lock(mutex_);
    allDone_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;  // guards count_
  std::condition_variable allDone_;
  std::size_t count_ = 0;
};

// Waits out a run of temporary accept failures (5 ms, doubling up to 1 s).
class Backoff {
 public:
  void wait() {
    delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(delay_);
  }
  void reset() { delay_ = {}; }

 private:
  std::chrono::milliseconds delay_{};
};

}  // namespace

std::optional<Error> serveSSHPTY(const ShutdownContext& shutdown, Listener& listener, const HostSigner& host,
                                 const std::string& token) {
  if (token.size() < 16) return Error{"VELLANE_SSH_TOKEN must be at least 16 characters"};
  ssh_bind bind = ssh_bind_new();
  SshKey key = serverCopy(host);
  if (bind == nullptr || !key || ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key.get()) != SSH_OK) {
    if (bind != nullptr) ssh_bind_free(bind);
    return Error{"ssh server: cannot use the host key"};
  }
  key.release();  // the bind owns it now

  // Authenticated connections run on detached threads; at shutdown the
  // server waits for all of them, so that every shell has been killed and
  // reaped when it returns.
  auto active = std::make_shared<ActiveConnections>();
  HandshakeLoop handshakes(bind, token, handshakeCapacity(), [&shutdown, active](std::unique_ptr<Connection> connection) {
    active->started();
    try {
      std::thread([&shutdown, active, connection = std::move(connection)]() mutable {
        connection->run(shutdown);
        connection.reset();
        active->finished();
      }).detach();
    } catch (const std::system_error&) {
      active->finished();  // no thread for it: the connection ends here
    }
  });

  std::optional<Error> result;
  std::thread handshakeThread;
  try {
    handshakeThread = std::thread([&] { handshakes.run(shutdown); });
  } catch (const std::system_error& e) {
    ssh_bind_free(bind);
    return Error{std::string("ssh server: ") + e.what()};
  }

  Backoff backoff;
  for (;;) {
    auto accepted = listener.accept(shutdown);
    if (auto* error = std::get_if<Error>(&accepted)) {
      if (shutdown.cancelled()) break;
      if (error->temporary) {
        // Out of descriptors or memory: the connection that has waited
        // longest makes room, or the server waits a little.
        if (!handshakes.dropOne()) backoff.wait();
        continue;
      }
      result = *error;
      break;
    }
    backoff.reset();
    handshakes.add(std::move(std::get<Accepted>(accepted)));
  }
  handshakes.stop();
  handshakeThread.join();
  // After a failure the process ends with it, and its connections with it.
  if (result) return result;
  active->waitForAll();
  ssh_bind_free(bind);
  return result;
}

}  // namespace tunnel
