// Pure pieces of the tunnel: command line, environment, token check, base64,
// host key container and pinned keys.
#include <gtest/gtest.h>

#include "base64.hpp"
#include "command_line.hpp"
#include "host_key.hpp"
#include "remote_shell_hub.hpp"
#include "shell_environment.hpp"
#include "tailnet_address.hpp"
#include "ssh_connection.hpp"
#include "ssh_server.hpp"

namespace tunnel {
namespace {

TEST(CommandLine, FlagForms) {
  // One or two dashes are equal, and a value follows either "=" or as the next argument. The first
  // plain word, "rest", ends flag parsing, so the unknown "--bogus" behind it is no error.
  auto c = parseCommandLine({"serve", "--state-dir", "/s", "-hostname=h", "--listen-local=127.0.0.1:0", "-control-url", "-x", "rest", "--bogus"});
  ASSERT_EQ(c.outcome, CommandLine::Outcome::Run);
  EXPECT_EQ(c.options.mode, "serve");
  EXPECT_EQ(c.options.stateDir, "/s");
  EXPECT_EQ(c.options.hostname, "h");
  EXPECT_EQ(c.options.listenLocal, "127.0.0.1:0");
  EXPECT_EQ(c.options.controlUrl, "-x");  // a value may begin with a dash
  EXPECT_EQ(parseCommandLine({"mirror"}).options.hostname, "vellane-node");
  // A bare "--" ends the flags in the same way.
  EXPECT_EQ(parseCommandLine({"serve", "--", "--bogus"}).outcome, CommandLine::Outcome::Run);
}

TEST(CommandLine, HelpAndErrors) {
  for (const char* help : {"-h", "--help", "-help"}) {
    auto c = parseCommandLine({"serve", help});
    EXPECT_EQ(c.outcome, CommandLine::Outcome::Help);
    EXPECT_TRUE(c.text.starts_with("Usage of serve:\n  -control-url string\n")) << c.text;
    EXPECT_NE(c.text.find("Tailnet node hostname (default \"vellane-node\")"), std::string::npos);
  }
  // An unknown flag is reported with a single dash however it was typed, while a malformed one is
  // echoed as given. In "-=x" the name before the equals sign is missing.
  const std::vector<std::pair<std::vector<std::string>, std::string>> errors = {
      {{"mirror", "--nope"}, "flag provided but not defined: -nope\nUsage of mirror:\n"},
      {{"serve", "--state-dir"}, "flag needs an argument: -state-dir\nUsage of serve:\n"},
      {{"serve", "---x"}, "bad flag syntax: ---x\nUsage of serve:\n"},
      {{"serve", "-=x"}, "bad flag syntax: -=x\nUsage of serve:\n"},
  };
  for (const auto& [args, prefix] : errors) {
    auto c = parseCommandLine(args);
    EXPECT_EQ(c.outcome, CommandLine::Outcome::UsageError);
    EXPECT_TRUE(c.text.starts_with(prefix)) << c.text;
  }
}

TEST(ShellEnvironment, SecretsRemovedAndTermLast) {
  // Names are matched without regard to case, so the lower-case token and key entries must go too.
  // VELLANE_OTHER stays, which shows that the VELLANE_ prefix alone does not condemn a variable.
  const auto env = sanitizedPTYEnv({"HOME=/root", "TERM=dumb", "vellane_ssh_token=x", "Vellane_Relay_A=1",
                                    "TS_AUTHKEY=k", "openai_api_key=o", "ANTHROPIC_API_KEY=a", "DEEPSEEK_API_KEY=d",
                                    "XAI_API_KEY=x", "GEMINI_API_KEY=g", "A=1", "A=2", "VELLANE_OTHER=ok"});
  // Of the duplicate A entries the later value wins, and the inherited TERM=dumb gives way to a
  // fixed one at the end.
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/root", "A=2", "VELLANE_OTHER=ok", "TERM=xterm-256color"}));
}

TEST(TailnetAddress, FirstIPv4ElseFirstAddress) {
  // The IPv4 address wins in either position; with IPv6 alone, list order decides.
  EXPECT_EQ(chooseTailnetAddr({"fd7a:115c:a1e0::1", "100.64.0.7"}), "100.64.0.7");
  EXPECT_EQ(chooseTailnetAddr({"100.64.0.7", "fd7a:115c:a1e0::1"}), "100.64.0.7");
  EXPECT_EQ(chooseTailnetAddr({"fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2"}), "fd7a:115c:a1e0::1");
  // An IPv6 host needs brackets, or its own colons would run into the one before the port.
  EXPECT_EQ(joinHostPort("fd7a:115c:a1e0::1", "2222"), "[fd7a:115c:a1e0::1]:2222");
  EXPECT_EQ(joinHostPort("100.64.0.7", "2222"), "100.64.0.7:2222");
}

TEST(TokenCheck, ExactBytesOnly) {
  const std::string token = "0123456789abcdef";
  EXPECT_TRUE(tokenMatches(token, token));
  // Near misses: one letter in the other case, one byte short, one byte long, then nothing at all.
  EXPECT_FALSE(tokenMatches("0123456789abcdeF", token));
  EXPECT_FALSE(tokenMatches("0123456789abcde", token));
  EXPECT_FALSE(tokenMatches("0123456789abcdef0", token));
  EXPECT_FALSE(tokenMatches("", token));
}

TEST(Base64, StandardWithPadding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  // The bits of ff fe split into 63, 63 and 56, that is "//4" plus one pad. This pins the standard
  // alphabet, since the URL-safe one writes 63 as "_".
  EXPECT_EQ(base64Encode("\xff\xfe"), "//4=");
  EXPECT_EQ(base64Decode("Zm9vYg=="), "foob");
  EXPECT_EQ(base64Decode(""), "");
  // In order: a length that is no multiple of four (twice), a lone digit holding only six bits,
  // padding before a digit, a character outside the alphabet, and padding left off.
  for (const char* bad : {"Zm9", "Zg=", "Z===", "Zm=v", "Zm9v!A==", "Zm9vYg"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(PinnedHostKey, AuthorizedKeyLineForms) {
  ssh_key raw = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw), SSH_OK);
  SshKey key(raw);
  const std::string text = authorizedKeyText(key.get());
  ssh_key other = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &other), SSH_OK);
  SshKey otherKey(other);

  // The options field may hold spaces and escaped quotes inside its quoted values, so the key
  // cannot be found by splitting at the first space. Each form must yield the same key and still
  // refuse a different one.
  for (const std::string& form : {text, "  " + text + " a comment here \n", "no-pty,from=\"10.0.0.1 10.0.0.2\" " + text + " c",
                                  "command=\"echo \\\"hi there\\\"\" " + text}) {
    auto pinned = pinnedHostKeyCallback(form);
    ASSERT_TRUE(std::holds_alternative<PinnedHostKey>(pinned)) << form;
    EXPECT_TRUE(std::get<PinnedHostKey>(pinned).matches(key.get()));
    EXPECT_FALSE(std::get<PinnedHostKey>(pinned).matches(otherKey.get()));
  }
  // Even the same valid key twice is refused, so a pin cannot silently stand for several lines.
  EXPECT_EQ(std::get<Error>(pinnedHostKeyCallback(text + "\n" + text)).message, "invalid peerHostKey: must be a single line");
  // Only the common prefix is checked for these, which leaves the rest of the message free to
  // change.
  for (const char* bad : {"", "not a key", "ssh-ed25519 !!!", "ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIDvam+SNlbcgw58Sd7sNKh8erlDcONTpOWy6LG4vKsun"}) {
    auto result = pinnedHostKeyCallback(bad);
    ASSERT_TRUE(std::holds_alternative<Error>(result)) << bad;
    EXPECT_TRUE(std::get<Error>(result).message.starts_with("invalid peerHostKey: ")) << bad;
  }
}

TEST(HostKeyContainer, CommentAndPadding) {
  ssh_key raw = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw), SSH_OK);
  SshKey key(raw);
  char* exported = nullptr;
  ASSERT_EQ(ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &exported), SSH_OK);
  // The exported text belongs to libssh's allocator, so withComment has to read it before
  // ssh_string_free_char releases it.
  const std::string text = withComment(exported, kHostKeyComment);
  ssh_string_free_char(exported);
  ASSERT_FALSE(text.empty());
  ssh_key back = nullptr;
  // Reading the rewritten container back through libssh shows that its lengths and padding still
  // hold after the comment changed.
  ASSERT_EQ(ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &back), SSH_OK);
  SshKey reread(back);
  // Comparing the private parts, where 0 means equal, catches damage that a check of the public
  // key alone would miss.
  EXPECT_EQ(ssh_key_cmp(reread.get(), key.get(), SSH_KEY_CMP_PRIVATE), 0);
  EXPECT_EQ(withComment("not a key", "c"), "");
}

}  // namespace
}  // namespace tunnel
