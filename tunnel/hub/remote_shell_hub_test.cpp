// The pinned host key of a remote shell, from one authorized-keys line.
#include <gtest/gtest.h>

#include "host_key.hpp"
#include "remote_shell_hub.hpp"

namespace tunnel {
namespace {

TEST(PinnedHostKey, AuthorizedKeyLineForms) {
  ssh_key raw = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw), SSH_OK);
  SshKey key(raw);
  const std::string text = authorizedKeyText(key.get());
  ssh_key other = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &other), SSH_OK);
  SshKey otherKey(other);

  for (const std::string& form : {text, "  " + text + " a comment here \n", "no-pty,from=\"10.0.0.1 10.0.0.2\" " + text + " c",
                                  "command=\"echo \\\"hi there\\\"\" " + text}) {
    auto pinned = pinnedHostKeyCallback(form);
    ASSERT_TRUE(std::holds_alternative<PinnedHostKey>(pinned)) << form;
    EXPECT_TRUE(std::get<PinnedHostKey>(pinned).matches(key.get()));
    EXPECT_FALSE(std::get<PinnedHostKey>(pinned).matches(otherKey.get()));
  }
  EXPECT_EQ(std::get<Error>(pinnedHostKeyCallback(text + "\n" + text)).message, "invalid peerHostKey: must be a single line");
  for (const char* bad : {"", "not a key", "ssh-ed25519 !!!", "ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIDvam+SNlbcgw58Sd7sNKh8erlDcONTpOWy6LG4vKsun"}) {
    auto result = pinnedHostKeyCallback(bad);
    ASSERT_TRUE(std::holds_alternative<Error>(result)) << bad;
    EXPECT_TRUE(std::get<Error>(result).message.starts_with("invalid peerHostKey: ")) << bad;
  }
}

}  // namespace
}  // namespace tunnel
