#pragma once

#include <libssh/libssh.h>

#include <optional>
#include <string>

#include "host_key.hpp"
#include "node_binding.hpp"
#include "shutdown_context.hpp"

namespace tunnel {

// Serves SSH terminals on `listener` until it fails: the shared token is the
// only password, only session channels are accepted, and each shell runs on
// a pseudo-terminal. Returns nothing when the shutdown context was
// cancelled, else the accept error. Every connection has ended when it
// returns.
std::optional<Error> serveSSHPTY(const ShutdownContext& shutdown, Listener& listener, const HostSigner& host,
                                 const std::string& token);

}  // namespace tunnel
