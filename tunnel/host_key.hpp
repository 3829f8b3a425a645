#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>

#include "node_binding.hpp"

namespace tunnel {

struct SshKeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyDeleter>;

struct HostSigner {
  SshKey key;
  std::string publicKey;  // "ssh-ed25519 AAAA...", no comment
};

inline constexpr const char* kHostKeyFile = "host_ed25519";
inline constexpr const char* kHostKeyComment = "vellane-tunnel host key";

// Loads host_ed25519 from the state directory, or makes a new Ed25519 key
// there when the file is missing, unreadable, encrypted or damaged.
Result<HostSigner> loadOrCreateHostSigner(const std::string& stateDir);

// The authorized-keys text of a key's public half, without a comment.
std::string authorizedKeyText(ssh_key key);

// The OpenSSH private-key container of `armoured` (as libssh writes it)
// with `comment` in its private section.
std::string withComment(const std::string& armoured, const std::string& comment);

}  // namespace tunnel
