// Local mode: plain TCP on a given address, no tailnet involved.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "loopback_peer.hpp"
#include "node_binding.hpp"
#include "sockets.hpp"
#include "wake_signal.hpp"

namespace tunnel {

namespace {

std::string systemError(int error) { return std::strerror(error); }

// A terminal's keystrokes and echoes are small: each goes out at once, as
// OpenSSH has it for interactive sessions, instead of waiting for the
// acknowledgement of the one before.
void sendAtOnce(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The next connection of a listening socket, closed on exec.
int acceptConnection(int listener) {
  const int fd = acceptCloseOnExec(listener);
  if (fd >= 0) sendAtOnce(fd);
  return fd;
}

// Splits "host:port"; the host may be empty or an IPv6 address in brackets.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

std::string formatAddress(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  char text[INET6_ADDRSTRLEN + 16];
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    std::snprintf(text, sizeof text, "[%s]:%u", host, static_cast<unsigned>(ntohs(in6.sin6_port)));
  } else {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    std::snprintf(text, sizeof text, "%s:%u", host, static_cast<unsigned>(ntohs(in.sin_port)));
  }
  return text;
}

// A port is a number from 0 to 65535 or a service name; getaddrinfo would
// take a larger number modulo 65536.
bool validPort(const std::string& port) {
  if (port.empty() || port.size() > 32) return false;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return port.size() <= 5 && std::stoul(port) <= 65535;
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

Result<addrinfo*> resolve(const std::string& address, bool passive) {
  std::string host, port;
  // A NUL byte would end the host name early and reach another address.
  if (address.find('\0') != std::string::npos) return Error{"address " + address + ": invalid address"};
  if (!splitHostPort(address, host, port)) return Error{"address " + address + ": missing port in address"};
  if (!validPort(port)) return Error{"address " + port + ": invalid port"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return Error{"lookup " + address + ": " + gai_strerror(rc)};
  return list;
}

// The numeric address of a connected socket's peer, without port.
std::string peerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  char host[NI_MAXHOST] = "";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

// The source a connection counts against for its share of the handshakes
// and its penalties: the peer's address, and on loopback, where every local
// account connects from the same address, the account as well unless it is
// the tunnel's own, so that another account's flood never takes the
// owner's share.
std::string sourceOf(int fd) {
  std::string address = peerAddress(fd);
  if (!canTellLoopbackOwners()) return address;
  const LoopbackPeer peer = loopbackPeer(fd);
  if (!peer.loopback || peer.owner == ::geteuid()) return address;
  return address + (peer.owner ? " (user " + std::to_string(*peer.owner) + ")" : " (user unknown)");
}

class TcpListener : public Listener {
 public:
  explicit TcpListener(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<Accepted> accept(const ShutdownContext& shutdown) override {
    for (;;) {
      pollfd fds[3] = {{fd_.get(), POLLIN, 0}, {shutdown.fd(), POLLIN, 0}, {closed_.fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return Error{"accept: " + systemError(errno)};
      }
      if (fds[1].revents != 0 || fds[2].revents != 0) return Error{"accept: use of closed network connection"};
      const int conn = acceptConnection(fd_.get());
      if (conn >= 0) return Accepted{UniqueFd(conn), sourceOf(conn)};
      // A connection that failed before it was taken: the next one is taken at once.
      if (failedBeforeAccept(errno)) continue;
      switch (errno) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
          return Error{"accept: " + systemError(errno), true};
        default:
          return Error{"accept: " + systemError(errno)};
      }
    }
  }

  // Wakes a waiting accept; the socket itself is released with the listener.
  void close() override { closed_.signal(); }

 private:
  UniqueFd fd_;
  WakeSignal closed_;
};

Result<UniqueFd> dialTcp(const ShutdownContext& shutdown, std::chrono::steady_clock::time_point deadline,
                         const std::string& address) {
  auto resolved = resolve(address, false);
  if (auto* error = std::get_if<Error>(&resolved)) return *error;
  addrinfo* list = std::get<addrinfo*>(resolved);
  std::string failure = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(openSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true));
    if (!fd.valid()) {
      failure = systemError(errno);
      continue;
    }
    sendAtOnce(fd.get());
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      failure = "connect: " + systemError(errno);
      continue;
    }
    // Wait for the connection, the deadline or the shutdown.
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        failure = "i/o timeout";
        break;
      }
      pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {shutdown.fd(), POLLIN, 0}};
      const int rc = ::poll(fds, 2, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0) {
        failure = "operation was canceled";
        break;
      }
      if (rc <= 0) continue;
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        failure = "connect: " + systemError(error);
        break;
      }
      freeaddrinfo(list);
      const int flags = ::fcntl(fd.get(), F_GETFL);
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      return Result<UniqueFd>(std::move(fd));
    }
  }
  freeaddrinfo(list);
  return Error{"dial tcp " + address + ": " + failure};
}

}  // namespace

Result<NodeBinding> startLocalBinding(const std::string& address) {
  const auto wrap = [&](const std::string& cause) { return Error{"listen local " + address + ": " + cause}; };
  auto resolved = resolve(address, true);
  if (auto* error = std::get_if<Error>(&resolved)) return wrap("listen tcp: " + error->message);
  addrinfo* list = std::get<addrinfo*>(resolved);
  UniqueFd fd(openSocket(list->ai_family, SOCK_STREAM, 0, false));
  const int one = 1;
  std::string failure;
  if (!fd.valid()) {
    failure = "socket: " + systemError(errno);
  } else if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), ::bind(fd.get(), list->ai_addr, list->ai_addrlen) != 0) {
    failure = "bind: " + systemError(errno);
  } else if (::listen(fd.get(), SOMAXCONN) != 0) {
    failure = "listen: " + systemError(errno);
  }
  freeaddrinfo(list);
  if (!failure.empty()) return wrap("listen tcp " + address + ": " + failure);

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);

  NodeBinding binding;
  binding.ListenAddr = formatAddress(bound);
  binding.listener = std::make_unique<TcpListener>(std::move(fd));
  binding.Dial = dialTcp;
  Listener* raw = binding.listener.get();
  binding.Close = [raw]() -> std::optional<Error> {
    raw->close();
    return std::nullopt;
  };
  return binding;
}

}  // namespace tunnel
