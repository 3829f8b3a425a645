// Node mode: the tunnel as a node of the tailnet, through the tailnet shim
// (Tailscale's embeddable node, linked in as a C archive).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "node_binding.hpp"
#include "tailnet_address.hpp"

#ifdef VELLANE_TAILNET
#include "libtailnetshim.h"
#endif

namespace tunnel {

namespace {

#ifdef VELLANE_TAILNET

constexpr int kBringUpMillis = 90 * 1000;
// The longest single wait asked of the shim, so that accept gets back to its own check of the
// shutdown and closed_ between slices.
constexpr int kAcceptSliceMillis = 200;
constexpr const char* kNodeFolder = "tailnet";

// Takes a text the shim allocated.
std::string take(char* text) {
  // The text is copied before vt_free releases it; a null pointer gives an empty string, so
  // callers need no check of their own.
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) vt_free(text);
  return out;
}

class TailnetListener : public Listener {
 public:
  explicit TailnetListener(int id) : id_(id) {}

  Result<Accepted> accept(const ShutdownContext& shutdown) override {
    for (;;) {
      // Checked before each slice, so a close or shutdown between two waits ends the loop without
      // another call into the shim.
      if (shutdown.cancelled() || closed_) return Error{"accept: use of closed network connection"};
      char* source = nullptr;
      const int fd = vt_listener_accept(id_, kAcceptSliceMillis, &source);
      if (fd >= 0) return Accepted{UniqueFd(fd), take(source)};
      // Only -1 ends the loop here; another negative result, as when a slice passes without a
      // connection, starts the next round.
      if (fd == -1) return Error{"accept: use of closed network connection"};
    }
  }
  void close() override {
    // Set before the shim's listener is closed, so that an accept returning from its slice already
    // finds the flag. It is atomic because close may be called from another thread while accept
    // loops.
    closed_ = true;
    vt_listener_close(id_);
  }

 private:
  const int id_;
  std::atomic<bool> closed_{false};
};

Result<NodeBinding> startTailnetNode(const ShutdownContext& shutdown, const std::string& hostname,
                                     const std::string& stateDir, const std::string& controlUrl,
                                     const std::string& authKey) {
  const std::filesystem::path dir = std::filesystem::path(stateDir) / kNodeFolder;
  std::filesystem::path partial;
  // Creates the path one part at a time, since mkdir makes a single level: for "/s/tailnet" it
  // tries "/", "/s" and "/s/tailnet". A level that exists is passed over and keeps its mode; new
  // ones are open to the owner only.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error{"create tailnet state directory: mkdir " + partial.string() + ": " + std::strerror(errno)};
    }
  }

  char* addresses = nullptr;
  char* error = nullptr;
  const int node = vt_node_start(const_cast<char*>(hostname.c_str()), const_cast<char*>(dir.c_str()),
                                 const_cast<char*>(controlUrl.c_str()), const_cast<char*>(authKey.c_str()),
                                 kBringUpMillis, shutdown.fd(), &addresses, &error);
  if (node == 0) return Error{"bring up tailnet node: " + take(error)};

  const int listener = vt_node_listen(node, &error);
  if (listener == 0) {
    // The cause is taken before the node is closed. No binding owns the node yet, so it has to be
    // closed here; an error from that is dropped, but its text still goes through take to be
    // freed.
    const std::string cause = take(error);
    char* ignored = nullptr;
    vt_node_close(node, &ignored);
    take(ignored);
    return Error{"listen on tailnet port 2222: " + cause};
  }

  std::vector<std::string> list;
  std::stringstream split(take(addresses));
  for (std::string item; std::getline(split, item, ',');) list.push_back(item);

  NodeBinding binding;
  binding.TailnetAddr = chooseTailnetAddr(list);
  binding.ListenAddr = joinHostPort(binding.TailnetAddr, "2222");
  binding.listener = std::make_unique<TailnetListener>(listener);
  // The lambda holds only the node's number, so it is of use only until Close has closed that
  // node.
  binding.Dial = [node](const ShutdownContext&, std::chrono::steady_clock::time_point deadline,
                        const std::string& address) -> Result<UniqueFd> {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    char* failure = nullptr;
    const int fd = vt_node_dial(node, const_cast<char*>(address.c_str()),
                                static_cast<int>(std::max<std::int64_t>(left.count(), 1)), &failure);
    if (fd < 0) return Error{"dial tcp " + address + ": " + take(failure)};
    return UniqueFd(fd);
  };
  // Moving the binding moves the unique_ptr but not the listener it points to, so raw stays valid.
  // Close must run while that listener still exists.
  Listener* raw = binding.listener.get();
  binding.Close = [raw, node]() -> std::optional<Error> {
    // The listener goes first, so that accepting stops before the node under it is closed.
    raw->close();
    char* failure = nullptr;
    if (vt_node_close(node, &failure) != 0) return Error{"close tailnet node: " + take(failure)};
    return std::nullopt;
  };
  return binding;
}

#endif

}  // namespace

void waitForNodeRuntime() {
#ifdef VELLANE_TAILNET
  vt_init();
#endif
}

Result<NodeBinding> startNodeListener(const ShutdownContext& shutdown, const std::string& hostname,
                                      const std::string& stateDir, const std::string& controlUrl,
                                      const std::string& authKey, const std::string& listenLocal) {
  // A local address takes precedence: the node settings are then not looked at, and no node is
  // started.
  if (!listenLocal.empty()) return startLocalBinding(listenLocal);
#ifdef VELLANE_TAILNET
  return startTailnetNode(shutdown, hostname, stateDir, controlUrl, authKey);
#else
  (void)shutdown, (void)hostname, (void)stateDir, (void)controlUrl, (void)authKey;
  return Error{"start tailnet node: this build has no tailnet node; use --listen-local"};
#endif
}

}  // namespace tunnel
