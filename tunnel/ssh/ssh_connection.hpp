#pragma once

// One SSH connection of the terminal server, from its accept to its end:
// libssh's server callbacks (password, session channels, channel requests)
// and, once authenticated, the connection's own loop over its socket, its
// shells' PTYs and exit notices and the shutdown signal.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <list>
#include <memory>
#include <string>

#include "shutdown_context.hpp"

namespace tunnel {

struct SessionChannel;

// OpenSSH's MaxAuthTries.
inline constexpr int kMaxAuthTries = 6;

class Connection {
 public:
  // Takes `session`, which already owns its socket, and installs the
  // connection's callbacks on it.
  Connection(ssh_session session, const std::string& token);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ssh_session session() const { return session_; }
  bool authenticated() const { return authenticated_; }
  // Too many wrong passwords: the connection is to be dropped.
  bool refused() const { return failedPasswords_ >= kMaxAuthTries; }

  // Runs the authenticated connection until the peer goes away or the
  // tunnel shuts down; then kills and reaps every shell of it.
  void run(const ShutdownContext& shutdown);

 private:
  static int onPassword(ssh_session, const char* user, const char* password, void* userdata);
  static ssh_channel onSessionChannelOpen(ssh_session, void* userdata);
  static void onGlobalRequest(ssh_session, ssh_message message, void*);
  static int onMessage(ssh_session, ssh_message message, void* userdata);

  ssh_session session_;
  const std::string& token_;
  bool authenticated_ = false;
  int failedPasswords_ = 0;
  std::list<std::unique_ptr<SessionChannel>> channels_;
  ssh_server_callbacks_struct serverCallbacks_{};
  ssh_callbacks_struct sessionCallbacks_{};
};

// Equal length and equal bytes, every byte compared.
bool tokenMatches(const std::string& offered, const std::string& token);

}  // namespace tunnel
