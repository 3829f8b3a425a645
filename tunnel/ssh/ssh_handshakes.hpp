#pragma once

// The SSH handshakes in progress: version exchange, key exchange and
// password authentication of every accepted connection, all on one thread
// with one timer for their deadlines. Anyone who reaches the port gets this
// far, so a waiting connection costs only its socket and libssh's session,
// their number is bounded, fairly among sources (HandshakeAdmission), and
// each has 15 seconds to authenticate.
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "handshake_admission.hpp"
#include "node_binding.hpp"
#include "shutdown_context.hpp"
#include "ssh_connection.hpp"
#include "unique_fd.hpp"
#include "wake_signal.hpp"

namespace tunnel {

class HandshakeLoop {
 public:
  using Authenticated = std::function<void(std::unique_ptr<Connection>)>;

  // At most `capacity` handshakes wait at once; who makes room for whom is
  // HandshakeAdmission's choice.
  HandshakeLoop(ssh_bind bind, const std::string& token, std::size_t capacity, Authenticated authenticated);
  ~HandshakeLoop();
  HandshakeLoop(const HandshakeLoop&) = delete;
  HandshakeLoop& operator=(const HandshakeLoop&) = delete;

  // From the accepting thread: hands over an accepted connection. Waits
  // while handOff_ connections are still to be taken, so that the
  // descriptors held stay bounded however fast connections come.
  void add(Accepted connection);
  // From the accepting thread, when the process is out of descriptors: drops
  // the oldest handshake of the source holding the most. False when none waits.
  bool dropOne();

  static constexpr std::size_t kHandOff = 256;

  // Runs until the shutdown context is cancelled or stop() is called; then
  // drops every connection still in its handshake.
  void run(const ShutdownContext& shutdown);
  void stop();

 private:
  using Id = HandshakeAdmission::Id;
  using Ending = HandshakeAdmission::Ending;
  struct Waiting {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point deadline;
  };

  void intake(ssh_event event, std::vector<Accepted>& incoming);
  void admit(ssh_event event, Accepted connection);
  void drop(ssh_event event, Id id, Ending ending);
  // Ends a connection refused for its passwords as SSH ends it: with a
  // disconnect message, then a close that reads what the peer still sends
  // (a close with unread input would be a reset, and the message lost).
  void refuse(ssh_event event, Id id);
  // Runs what is ready on every waiting connection, waiting up to
  // `timeout` ms for the first event.
  void pollAll(ssh_event event, int timeout);
  // After a poll: authenticated connections go on to threads of their own;
  // refused and vanished ones are dropped.
  void sweep(ssh_event event);
  void closeLingering(ssh_event event, bool all);
  // Says on standard error which sources start or cease to be turned away,
  // a line each, at most kRefusalLines a minute.
  void reportRefusals(std::chrono::steady_clock::time_point now);
  static constexpr int kRefusalLines = 20;

  ssh_bind bind_;
  const std::string& token_;
  // At most kHandOff, and no more than the handshakes that may wait, so that
  // under a low open-file limit the hand-off does not take the descriptors
  // the handshakes need.
  const std::size_t handOff_;
  Authenticated authenticated_;
  WakeSignal wake_;

  // Guards incoming_, dropRequests_, waitingCount_ and stopped_: the
  // accepting thread hands over, the loop takes.
  std::mutex mutex_;
  std::condition_variable taken_;
  std::vector<Accepted> incoming_;
  std::size_t dropRequests_ = 0;
  std::size_t waitingCount_ = 0;
  bool stopped_ = false;

  // The loop's own: the handshakes in waiting by arrival, so oldest first,
  // and who may come in.
  std::map<Id, Waiting> waiting_;
  HandshakeAdmission admission_;
  Id nextId_ = 0;
  // Refused connections after their disconnect message, until the peer
  // closes or a short deadline passes.
  struct Lingering {
    UniqueFd socket;
    std::chrono::steady_clock::time_point deadline;
    bool ended = false;
  };
  std::list<Lingering> lingering_;
  // The lines said in the current minute, and those left unsaid in it.
  std::chrono::steady_clock::time_point minuteStart_{};
  int linesSaid_ = 0;
  std::size_t linesUnsaid_ = 0;
};

}  // namespace tunnel
