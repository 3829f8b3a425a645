#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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
  ssh_key key() const { return key_.get(); }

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

  RemoteShellHub(DialFunction dial, std::string token, EventEmitter& emitter, const ShutdownContext& shutdown);
  ~RemoteShellHub();

  // Acts on shell-open, shell-input, shell-resize and shell-close; other
  // commands are ignored. Open, Input and Resize run on tasks of their own.
  void Dispatch(const InCommand& command);

  void Open(const InCommand& command);
  void Input(const InCommand& command);
  void Resize(const InCommand& command);
  void CloseOne(const std::string& build, const std::string& machine);
  // Closes every shell; shells that finish opening afterwards are closed at once.
  void CloseAll();
  // Waits until every task of the hub has ended.
  void Wait();

 private:
  class RemoteShell;

  void startTask(std::function<void()> task);
  std::shared_ptr<RemoteShell> lookup(const std::string& key);

  DialFunction dial_;
  const std::string sharedToken_;
  EventEmitter& emitter_;
  const ShutdownContext& shutdown_;

  std::mutex mu;  // guards sessions and closed_ only; never held across network work or events
  std::map<std::string, std::shared_ptr<RemoteShell>> sessions;
  bool closed_ = false;

  std::mutex tasksMutex_;  // guards activeTasks_
  std::condition_variable tasksDone_;
  std::size_t activeTasks_ = 0;
};

}  // namespace tunnel
