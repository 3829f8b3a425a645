#pragma once

// The SSH handshakes in progress: version exchange, key exchange and
// password authentication of every accepted connection, all on one thread
// with one timer for their deadlines. Anyone who reaches the port gets this
// far, so a waiting connection costs only its socket and libssh's session,
// their number is bounded, and each has 15 seconds to authenticate.
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "shutdown_context.hpp"
#include "ssh_connection.hpp"
#include "unique_fd.hpp"
#include "wake_signal.hpp"

namespace tunnel {

class HandshakeLoop {
 public:
  using Authenticated = std::function<void(std::unique_ptr<Connection>)>;

  // At most `capacity` handshakes wait at once: a new connection beyond it
  // pushes out the one that has waited longest, so that a flood of silent
  // connections cannot keep a real client out.
  HandshakeLoop(ssh_bind bind, const std::string& token, std::size_t capacity, Authenticated authenticated);
  ~HandshakeLoop();
  HandshakeLoop(const HandshakeLoop&) = delete;
  HandshakeLoop& operator=(const HandshakeLoop&) = delete;

  // From the accepting thread: hands over an accepted connection.
  void add(UniqueFd socket);
  // From the accepting thread, when the process is out of descriptors: drops
  // the connection that has waited longest. False when none waits.
  bool dropOldest();

  // Runs until the shutdown context is cancelled or stop() is called; then
  // drops every connection still in its handshake.
  void run(const ShutdownContext& shutdown);
  void stop();

 private:
  struct Waiting {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point deadline;
  };

  void admit(ssh_event event, UniqueFd socket);
  void drop(ssh_event event, std::size_t index);

  ssh_bind bind_;
  const std::string& token_;
  const std::size_t capacity_;
  Authenticated authenticated_;
  WakeSignal wake_;

  // Guards incoming_, dropRequests_, waitingCount_ and stopped_: the
  // accepting thread hands over, the loop takes.
  std::mutex mutex_;
  std::vector<UniqueFd> incoming_;
  std::size_t dropRequests_ = 0;
  std::size_t waitingCount_ = 0;
  bool stopped_ = false;

  std::deque<Waiting> waiting_;  // the loop's own, oldest first
};

}  // namespace tunnel
