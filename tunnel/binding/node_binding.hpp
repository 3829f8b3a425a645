#pragma once

// How the tunnel reaches the network: a listener for its SSH terminal
// server and a dialer for the remote shell hub, either as a node of the
// tailnet or on a plain local address.
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "result.hpp"
#include "shutdown_context.hpp"
#include "unique_fd.hpp"

namespace tunnel {

// One accepted connection: a connected socket descriptor and the source it
// comes from: the peer's address (without port; empty when unknown), for a
// loopback peer of another local account followed by " (user UID)".
struct Accepted {
  UniqueFd socket;
  std::string source;
};

// Accepts stream connections.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. Fails once the listener is closed or the
  // shutdown context is cancelled.
  virtual Result<Accepted> accept(const ShutdownContext& shutdown) = 0;
  virtual void close() = 0;
};

struct NodeBinding {
  std::unique_ptr<Listener> listener;
  std::string TailnetAddr;  // empty in local mode
  std::string ListenAddr;   // host:port on which peers reach the listener
  // Connects to host:port ("tcp"); gives up at the deadline or on shutdown.
  std::function<Result<UniqueFd>(const ShutdownContext&, std::chrono::steady_clock::time_point deadline,
                                 const std::string& address)>
      Dial;
  std::function<std::optional<Error>()> Close;
};

// Brings up the binding: local mode when `listenLocal` is set, else a node
// of the tailnet.
Result<NodeBinding> startNodeListener(const ShutdownContext& shutdown, const std::string& hostname,
                                      const std::string& stateDir, const std::string& controlUrl,
                                      const std::string& authKey, const std::string& listenLocal);

// Returns once the tailnet node's runtime, which starts alongside main, has
// initialised; nothing may read or change the environment before.
void waitForNodeRuntime();

// Local mode: a plain TCP listener on `address` and a plain TCP dialer.
Result<NodeBinding> startLocalBinding(const std::string& address);

}  // namespace tunnel
