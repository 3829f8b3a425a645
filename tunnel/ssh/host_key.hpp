#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tunnel {

struct SshKeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyDeleter>;

struct HostSigner {
  SshKey key;
  std::string publicKey;   // "ssh-ed25519 AAAA...", no comment
  std::string privateKey;  // the key file's text, from which the server takes its own copy
};

// A fresh copy of the host key for an SSH server, which takes ownership of
// the key it is given; nothing when the server cannot use it.
SshKey serverCopy(const HostSigner& signer);

inline constexpr const char* kHostKeyFile = "host_ed25519";
inline constexpr const char* kHostKeyComment = "vellane-tunnel host key";

// Loads host_ed25519 from the state directory, or makes a new Ed25519 key
// there when the file is missing, unreadable, encrypted, damaged, a link,
// or holds a key the server cannot use. The file is never followed through
// a link; a new key is written to a temporary file of mode 0600 and renamed
// into place, and an existing key file open to others is made 0600.
Result<HostSigner> loadOrCreateHostSigner(const std::string& stateDir);

// The authorized-keys text of a key's public half, without a comment.
std::string authorizedKeyText(ssh_key key);

// The key of one authorized-keys line ("type blob [comment]", options
// allowed in front); nothing when the line holds none.
SshKey authorizedKey(std::string_view line);

// The OpenSSH private-key container of `armoured` (as libssh writes it)
// with `comment` in its private section.
std::string withComment(const std::string& armoured, const std::string& comment);

}  // namespace tunnel
