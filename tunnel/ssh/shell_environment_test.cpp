// What a shell's environment keeps of the tunnel's.
#include <gtest/gtest.h>

#include "shell_environment.hpp"

namespace tunnel {
namespace {

TEST(ShellEnvironment, SecretsRemovedAndTermLast) {
  // Lower-case names such as ts_id_token are dropped too, because prefixes are compared with an
  // upper-cased copy of each entry.
  const auto env = sanitizedPTYEnv({"HOME=/root", "TERM=dumb", "vellane_ssh_token=x", "Vellane_Relay_A=1",
                                    "TS_AUTHKEY=k", "TS_AUTH_KEY=k", "TS_CLIENT_SECRET=s", "ts_id_token=i",
                                    "TS_DEBUG_USE_DERP_HTTP=1", "openai_api_key=o", "ANTHROPIC_API_KEY=a", "DEEPSEEK_API_KEY=d",
                                    "XAI_API_KEY=x", "GEMINI_API_KEY=g", "A=1", "A=2", "VELLANE_OTHER=ok"});
  // A=2 replaces A=1 and the appended TERM replaces TERM=dumb; VELLANE_OTHER matches neither
  // VELLANE_ prefix, so it stays.
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/root", "A=2", "VELLANE_OTHER=ok", "TERM=xterm-256color"}));
}

}  // namespace
}  // namespace tunnel
