/*
 * Runs both classifiers over tables of inputs and expected results, chiefly where precedence,
 * letter case or a near miss decides. The rows are independent of one another, and EXPECT_EQ lets
 * the loop continue after a mismatch, so one run reports every failing row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classification.hpp"

namespace monitor::sampling {
namespace {

// The first argument is searched like the others: the Cursor.app row matches through it alone.
struct CommandCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string expected;
};

TEST(Classification, CommandTable) {
  // Literals with invalid bytes are split because a hex escape takes every hex digit that follows:
  // unsplit, "\xff" would swallow the A of "AUDE".
  const std::vector<CommandCase> cases = {
      {"node", {"/usr/local/bin/node", "/home/u/.npm/bin/claude"}, "claude"},
      {"Node.exe", {"C:\\node.exe", "C:\\tools\\CODEX\\bin.js"}, "codex"},
      {"node", {"node", "/x/claude.js", "/y/codex.js"}, "codex"},  // row order, not argument order
      {"node", {"node", "--model=gemini-pro"}, "antigravity"},
      {"node", {"node", "/opt/antigravity/main.js"}, "antigravity"},
      {"node", {"node", "gemini", "grok"}, "grok"},
      {"node", {"/Applications/Cursor.app/Contents/node"}, "cursor"},
      {"deno", {"deno", "run", "opencode"}, "opencode"},
      {"node", {"node", "server.js"}, "node"},
      {"node", {}, "node"},
      {"nodejs", {"nodejs", "claude"}, "nodejs"},
      {"node22", {"node22", "claude"}, "node22"},
      {"deno-dev", {"deno-dev", "claude"}, "deno-dev"},
      {"claude", {"claude", "--resume"}, "claude"},
      {"bun.EXE", {"bun", "x", "codex"}, "codex"},
      {"BUN", {"bun", "server.ts"}, "BUN"},
      {"", {"node", "claude"}, ""},
      {"node", {"node", "CL\xff" "AUDE", "cl\xc3" "aude"}, "node"},  // invalid bytes break the pattern
      {"node", {"node", "\xff" "claude"}, "claude"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_command(c.name, c.arguments), c.expected) << c.name << " " << testing::PrintToString(c.arguments);
  }
}

TEST(Classification, ElectronRoleTable) {
  // The first row puts the GPU flag ahead to show that order does not matter; extra text on either
  // side of a flag gives None.
  const std::vector<std::pair<std::vector<std::string>, ElectronRole>> cases = {
      {{"helper", "--type=gpu-process", "--type=renderer"}, ElectronRole::Renderer},
      {{"helper", "--TYPE=GPU-PROCESS"}, ElectronRole::Gpu},
      {{"helper", "--type=Renderer"}, ElectronRole::Renderer},
      {{"helper", "--type=renderer-extra"}, ElectronRole::None},
      {{"helper", "x--type=renderer"}, ElectronRole::None},
      {{"helper", "--type=utility"}, ElectronRole::None},
      {{}, ElectronRole::None},
  };
  for (const auto& [arguments, role] : cases) {
    // The arguments are printed because all rows share this one assertion.
    EXPECT_EQ(electron_role(arguments), role) << testing::PrintToString(arguments);
  }
}

}  // namespace
}  // namespace monitor::sampling
