#include "ssh_handshakes.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace tunnel {

namespace {

constexpr auto kHandshakeDeadline = std::chrono::seconds(15);
constexpr auto kLinger = std::chrono::seconds(2);

// libssh notices a vanished peer in any call; its socket is closed then and
// its state is an error.
bool sessionAlive(ssh_session session) {
  return ssh_get_fd(session) != SSH_INVALID_SOCKET && (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

int drainWake(socket_t, int, void* wake) {
  static_cast<const WakeSignal*>(wake)->drain();
  return 0;
}

// Reads and drops what a refused peer still sends; notes its end.
int drainLingering(socket_t fd, int, void* ended) {
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
  }
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) *static_cast<bool*>(ended) = true;
  return 0;
}

}  // namespace

HandshakeLoop::HandshakeLoop(ssh_bind bind, const std::string& token, std::size_t capacity,
                             Authenticated authenticated)
    : bind_(bind),
      token_(token),
      handOff_(std::clamp<std::size_t>(capacity, 1, kHandOff)),
      authenticated_(std::move(authenticated)),
      admission_(capacity) {}

HandshakeLoop::~HandshakeLoop() = default;

void HandshakeLoop::add(Accepted connection) {
  {
    std::unique_lock lock(mutex_);
    taken_.wait(lock, [&] { return incoming_.size() < handOff_ || stopped_; });
    if (stopped_) return;
    incoming_.push_back(std::move(connection));
  }
  wake_.signal();
}

bool HandshakeLoop::dropOne() {
  {
    std::lock_guard lock(mutex_);
    if (waitingCount_ <= dropRequests_) return false;
    ++dropRequests_;
  }
  wake_.signal();
  return true;
}

void HandshakeLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  taken_.notify_all();
  wake_.signal();
}

void HandshakeLoop::intake(ssh_event event, std::vector<Accepted>& incoming) {
  // Of a burst from one source only the newest that its share holds are
  // worth starting: the others would push each other out at once.
  std::unordered_map<std::string, std::size_t> later;
  std::vector<bool> start(incoming.size(), true);
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = incoming.size(); i-- > 0;) {
    if (++later[incoming[i].source] > admission_.perSource()) {
      start[i] = false;
      admission_.penalise(incoming[i].source, Ending::Abandoned, now);
    }
  }
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    if (start[i]) admit(event, std::move(incoming[i]));
  }
  incoming.clear();
}

void HandshakeLoop::admit(ssh_event event, Accepted accepted) {
  // A source waiting out its penalty is turned away before any work.
  if (admission_.penalised(accepted.source, std::chrono::steady_clock::now())) return;
  if (const auto victim = admission_.makeRoomFor(accepted.source)) drop(event, *victim, Ending::Abandoned);
  ssh_session session = ssh_new();
  if (session == nullptr) return;
  const int fd = accepted.socket.get();
  if (ssh_bind_accept_fd(bind_, session, fd) != SSH_OK) {
    if (ssh_get_fd(session) == fd) accepted.socket.release();  // libssh took it and closes it
    ssh_free(session);
    return;
  }
  accepted.socket.release();
  auto connection = std::make_unique<Connection>(session, token_);
  // Sends the version line and starts the key exchange; the rest comes as
  // the peer answers.
  if (ssh_handle_key_exchange(session) == SSH_ERROR || ssh_event_add_session(event, session) != SSH_OK) return;
  const Id id = nextId_++;
  waiting_.emplace(id, Waiting{std::move(connection), std::chrono::steady_clock::now() + kHandshakeDeadline});
  admission_.started(id, accepted.source);
}

void HandshakeLoop::drop(ssh_event event, Id id, Ending ending) {
  const auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  ssh_event_remove_session(event, it->second.connection->session());
  waiting_.erase(it);
  admission_.ended(id, ending, std::chrono::steady_clock::now());
}

void HandshakeLoop::refuse(ssh_event event, Id id) {
  const auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  ssh_session session = it->second.connection->session();
  UniqueFd held(::dup(ssh_get_fd(session)));
  ssh_event_remove_session(event, session);
  ssh_session_set_disconnect_message(session, "Too many authentication failures");
  ssh_disconnect(session);
  waiting_.erase(it);
  admission_.ended(id, Ending::Refused, std::chrono::steady_clock::now());
  if (!held.valid()) return;
  ::shutdown(held.get(), SHUT_WR);
  Lingering& l = lingering_.emplace_back(Lingering{std::move(held), std::chrono::steady_clock::now() + kLinger});
  ssh_event_add_fd(event, l.socket.get(), POLLIN, drainLingering, &l.ended);
}

void HandshakeLoop::reportRefusals(std::chrono::steady_clock::time_point now) {
  const auto refusals = admission_.takeRefusals();
  if (refusals.empty()) return;
  if (now - minuteStart_ >= std::chrono::minutes(1)) {
    if (linesUnsaid_ > 0) std::fprintf(stderr, "vellane-tunnel: %zu more refused addresses not named\n", linesUnsaid_);
    minuteStart_ = now;
    linesSaid_ = 0;
    linesUnsaid_ = 0;
  }
  for (const auto& refusal : refusals) {
    if (linesSaid_ >= kRefusalLines) {
      ++linesUnsaid_;
      continue;
    }
    ++linesSaid_;
    if (refusal.refused) {
      std::fprintf(stderr, "vellane-tunnel: refusing connections from %s for up to %lld s: too many of its handshakes failed\n",
                   refusal.source.c_str(),
                   static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(refusal.longest).count()));
    } else {
      std::fprintf(stderr, "vellane-tunnel: accepting connections from %s again\n", refusal.source.c_str());
    }
  }
}

void HandshakeLoop::closeLingering(ssh_event event, bool all) {
  const auto now = std::chrono::steady_clock::now();
  lingering_.remove_if([&](Lingering& l) {
    if (!all && !l.ended && l.deadline > now) return false;
    ssh_event_remove_fd(event, l.socket.get());
    return true;
  });
}

void HandshakeLoop::pollAll(ssh_event event, int timeout) {
  // libssh's poll stops at the first connection that it finds ended (its
  // handler closes it and the poll returns SSH_ERROR), leaving the events of
  // the others for the next call: poll again at once, so that the
  // connections of a burst that ended together are seen ended together. Each
  // such return closes one, so the handshakes in waiting bound the rounds.
  int rc = ssh_event_dopoll(event, timeout);
  for (std::size_t rounds = waiting_.size() + lingering_.size(); rc == SSH_ERROR && rounds > 0; --rounds) {
    rc = ssh_event_dopoll(event, 0);
  }
}

void HandshakeLoop::sweep(ssh_event event) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const Id id = it->first;
    Connection& connection = *it->second.connection;
    ++it;
    ssh_session session = connection.session();
    if (connection.authenticated() && sessionAlive(session)) {
      ssh_event_remove_session(event, session);
      authenticated_(std::move(waiting_.at(id).connection));
      waiting_.erase(id);
      admission_.ended(id, Ending::Authenticated, std::chrono::steady_clock::now());
    } else if (!sessionAlive(session)) {
      drop(event, id, connection.refused() ? Ending::Refused : Ending::Abandoned);
    } else if (connection.refused() && (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) == 0) {
      // A refused connection goes once its last refusal is on its way.
      refuse(event, id);
    }
  }
}

void HandshakeLoop::run(const ShutdownContext& shutdown) {
  ssh_event event = ssh_event_new();
  if (event == nullptr) return;
  ssh_event_add_fd(event, wake_.fd(), POLLIN, drainWake, &wake_);
  ssh_event_add_fd(event, shutdown.fd(), POLLIN, [](socket_t, int, void*) { return 0; }, nullptr);

  std::vector<Accepted> incoming;
  auto lastPrune = std::chrono::steady_clock::now();
  for (;;) {
    std::size_t drops = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || shutdown.cancelled()) break;
      incoming.swap(incoming_);
      drops = std::exchange(dropRequests_, 0);
    }
    taken_.notify_all();
    // Whatever ended before these connections were accepted counts against
    // their sources first: a burst that has just left must not let in a
    // connection that came after it only because its ends are still unread.
    if (!incoming.empty()) {
      pollAll(event, 0);
      sweep(event);
    }
    for (; drops > 0; --drops) {
      if (const auto victim = admission_.victim()) drop(event, *victim, Ending::Abandoned);
    }
    intake(event, incoming);

    // One timer: the deadlines come in the order of arrival.
    auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && waiting_.begin()->second.deadline <= now) {
      drop(event, waiting_.begin()->first, Ending::TimedOut);
    }
    if (now - lastPrune >= std::chrono::seconds(1)) {
      admission_.prune(now);
      lastPrune = now;
    }
    reportRefusals(now);
    int timeout = lingering_.empty() ? 1000 : 100;
    if (!waiting_.empty()) {
      timeout = static_cast<int>(std::min<long long>(
          timeout, std::chrono::ceil<std::chrono::milliseconds>(waiting_.begin()->second.deadline - now).count()));
    }
    {
      std::lock_guard lock(mutex_);
      waitingCount_ = waiting_.size();
      // The poll before the intake may have taken the wake-up of what has
      // come since: it must not wait then.
      if (!incoming_.empty() || dropRequests_ > 0) timeout = 0;
    }
    pollAll(event, timeout);
    sweep(event);
    closeLingering(event, false);
  }

  while (!waiting_.empty()) drop(event, waiting_.begin()->first, Ending::Abandoned);
  closeLingering(event, true);
  ssh_event_free(event);
  {
    std::lock_guard lock(mutex_);
    incoming_.clear();
    waitingCount_ = 0;
    stopped_ = true;  // an accepting thread waiting to hand over gives up
  }
  taken_.notify_all();
}

}  // namespace tunnel
