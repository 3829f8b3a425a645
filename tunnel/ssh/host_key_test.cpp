// The host key's file and its authorized-keys text.
#include <gtest/gtest.h>

#include "host_key.hpp"

namespace tunnel {
namespace {

TEST(HostKeyContainer, CommentAndPadding) {
  ssh_key raw = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw), SSH_OK);
  SshKey key(raw);
  char* exported = nullptr;
  ASSERT_EQ(ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &exported), SSH_OK);
  const std::string text = withComment(exported, kHostKeyComment);
  ssh_string_free_char(exported);
  ASSERT_FALSE(text.empty());
  ssh_key back = nullptr;
  // Importing the rewritten container makes libssh parse the private section again, so wrong
  // lengths or padding around the inserted comment would fail here.
  ASSERT_EQ(ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &back), SSH_OK);
  SshKey reread(back);
  EXPECT_EQ(ssh_key_cmp(reread.get(), key.get(), SSH_KEY_CMP_PRIVATE), 0);
  // Text that is no key container yields an empty string, which is why the result above is checked
  // for emptiness first.
  EXPECT_EQ(withComment("not a key", "c"), "");
}

}  // namespace
}  // namespace tunnel
