#include "ssh_handshakes.hpp"

#include <poll.h>

#include <algorithm>
#include <utility>

namespace tunnel {

namespace {

constexpr auto kHandshakeDeadline = std::chrono::seconds(15);

// libssh notices a vanished peer in any call; its socket is closed then and
// its state is an error.
bool sessionAlive(ssh_session session) {
  return ssh_get_fd(session) != SSH_INVALID_SOCKET && (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

int drainWake(socket_t, int, void* wake) {
  static_cast<const WakeSignal*>(wake)->drain();
  return 0;
}

}  // namespace

HandshakeLoop::HandshakeLoop(ssh_bind bind, const std::string& token, std::size_t capacity,
                             Authenticated authenticated)
    : bind_(bind),
      token_(token),
      capacity_(std::max<std::size_t>(capacity, 1)),
      authenticated_(std::move(authenticated)) {}

HandshakeLoop::~HandshakeLoop() = default;

void HandshakeLoop::add(UniqueFd socket) {
  {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(socket));
  }
  wake_.signal();
}

bool HandshakeLoop::dropOldest() {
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
  wake_.signal();
}

void HandshakeLoop::admit(ssh_event event, UniqueFd socket) {
  if (waiting_.size() >= capacity_) drop(event, 0);
  ssh_session session = ssh_new();
  if (session == nullptr) return;
  const int fd = socket.get();
  if (ssh_bind_accept_fd(bind_, session, fd) != SSH_OK) {
    if (ssh_get_fd(session) == fd) socket.release();  // libssh took it and closes it
    ssh_free(session);
    return;
  }
  socket.release();
  auto connection = std::make_unique<Connection>(session, token_);
  // Sends the version line and starts the key exchange; the rest comes as
  // the peer answers.
  if (ssh_handle_key_exchange(session) == SSH_ERROR || ssh_event_add_session(event, session) != SSH_OK) return;
  waiting_.push_back({std::move(connection), std::chrono::steady_clock::now() + kHandshakeDeadline});
}

void HandshakeLoop::drop(ssh_event event, std::size_t index) {
  ssh_event_remove_session(event, waiting_[index].connection->session());
  waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
}

void HandshakeLoop::run(const ShutdownContext& shutdown) {
  ssh_event event = ssh_event_new();
  if (event == nullptr) return;
  ssh_event_add_fd(event, wake_.fd(), POLLIN, drainWake, &wake_);
  ssh_event_add_fd(event, shutdown.fd(), POLLIN, [](socket_t, int, void*) { return 0; }, nullptr);

  std::vector<UniqueFd> incoming;
  for (;;) {
    std::size_t drops = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || shutdown.cancelled()) break;
      incoming.swap(incoming_);
      drops = std::exchange(dropRequests_, 0);
    }
    for (; drops > 0 && !waiting_.empty(); --drops) drop(event, 0);
    // Connections that the bound would push out at once are not started at
    // all: the oldest waiting ones go first, then the oldest newcomers.
    std::size_t excess = waiting_.size() + incoming.size() > capacity_ ? waiting_.size() + incoming.size() - capacity_ : 0;
    for (; excess > 0 && !waiting_.empty(); --excess) drop(event, 0);
    for (std::size_t i = std::min(excess, incoming.size()); i < incoming.size(); ++i) admit(event, std::move(incoming[i]));
    incoming.clear();

    // One timer: the deadlines come in the order of arrival.
    auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && waiting_.front().deadline <= now) drop(event, 0);
    int timeout = -1;
    if (!waiting_.empty()) {
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(waiting_.front().deadline - now).count());
    }
    {
      std::lock_guard lock(mutex_);
      waitingCount_ = waiting_.size();
    }
    ssh_event_dopoll(event, timeout);

    // Authenticated connections go on to threads of their own; refused and
    // vanished ones are dropped.
    std::deque<Waiting> still;
    for (Waiting& w : waiting_) {
      ssh_session session = w.connection->session();
      if (w.connection->authenticated() && sessionAlive(session)) {
        ssh_event_remove_session(event, session);
        authenticated_(std::move(w.connection));
      } else if (!sessionAlive(session) ||
                 (w.connection->refused() && (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) == 0)) {
        // A refused connection goes once its last refusal is on its way.
        ssh_event_remove_session(event, session);
        w.connection.reset();
      } else {
        still.push_back(std::move(w));
      }
    }
    waiting_.swap(still);
  }

  while (!waiting_.empty()) drop(event, 0);
  ssh_event_free(event);
  std::lock_guard lock(mutex_);
  incoming_.clear();
  waitingCount_ = 0;
}

}  // namespace tunnel
