#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "control_protocol.hpp"
#include "event_emitter.hpp"
#include "host_key.hpp"
#include "node_binding.hpp"
#include "shutdown_context.hpp"

namespace tunnel {

// A host key check for the SSH handshake: the server's key must equal the
// pinned one. Made from one authorized-keys line (options and a comment
// allowed).
class PinnedHostKey {
 public:
  bool matches(ssh_key serverKey) const;

 private:
  friend Result<PinnedHostKey> pinnedHostKeyCallback(const std::string& text);
  SshKey key_;
};

Result<PinnedHostKey> pinnedHostKeyCallback(const std::string& text);

// The remote shells that serve mode opens on other tunnels, one per
// (build, machine) key.
class RemoteShellHub {
 public:
  using DialFunction = decltype(NodeBinding::Dial);
  using SessionKey = std::pair<std::string, std::string>;  // (build, machine)

  RemoteShellHub(DialFunction dial, std::string token, EventEmitter& emitter, const ShutdownContext& shutdown);
  ~RemoteShellHub();

  // Acts on shell-open, shell-input, shell-resize and shell-close; other
  // commands are ignored. Open runs on a task of its own.
  void Dispatch(const InCommand& command, const std::function<bool()>& interrupted);

  void Open(const InCommand& command);
  // Queues the input; while more than the bound waits for that shell, waits
  // until it has taken enough, so that the caller stops reading commands and
  // the host's pipe pushes back. `interrupted` (a shell-close for it, the end
  // of input, shutdown) cuts the wait short; a shell that takes nothing for
  // 15 seconds is closed with an error.
  void Input(const InCommand& command, const std::function<bool()>& interrupted);
  void Resize(const InCommand& command);
  void CloseOne(const std::string& build, const std::string& machine);
  // Closes every shell; shells that finish opening afterwards are closed at once.
  void CloseAll();
  // Waits until every task of the hub has ended.
  void Wait();

 private:
  class RemoteShell;

  void startTask(std::function<void()> task);
  std::shared_ptr<RemoteShell> lookup(const SessionKey& key);

  DialFunction dial_;
  const std::string sharedToken_;
  EventEmitter& emitter_;
  const ShutdownContext& shutdown_;

  std::mutex mu;  // guards sessions and closed_ only; never held across network work or events
  std::map<SessionKey, std::shared_ptr<RemoteShell>> sessions;
  bool closed_ = false;

  std::mutex tasksMutex_;  // guards activeTasks_
  std::condition_variable tasksDone_;
  std::size_t activeTasks_ = 0;
};

}  // namespace tunnel
