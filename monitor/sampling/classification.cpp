/*
 * Maps a process name and its arguments to an agent word, and arguments alone to an Electron role.
 * Both are stateless scans where the order of the loops sets the priority, so an earlier rule wins
 * wherever its match stands among the arguments. Agent patterns match as substrings, Electron
 * flags only as whole arguments.
 */
#include "classification.hpp"

#include <array>

#include "utf8.hpp"

namespace monitor::sampling {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Patterns must be lower case, since they are searched for in lowered arguments.
struct AgentRow {
  std::string_view pattern;
  std::string_view word;
};

// Tested row by row, not argument by argument: the row order decides.
constexpr std::array<AgentRow, 5> kAgentRows{{
    {"codex", "codex"},
    {"claude", "claude"},
    {"cursor", "cursor"},
    {"opencode", "opencode"},
    {"grok", "grok"},
}};

}  // namespace

std::string classify_command(std::string_view name, std::span<const std::string> arguments) {
  if (name.empty()) return {};
  std::string runtime = lowercase(name);
  // Comes after lowering, so "bun.EXE" reduces to "bun".
  if (runtime.ends_with(".exe")) runtime.resize(runtime.size() - 4);
  const bool is_runtime = runtime == "node" || runtime == "deno" || runtime == "bun";
  if (!is_runtime || arguments.empty()) return std::string(name);

  std::vector<std::string> lowered;
  lowered.reserve(arguments.size());
  // Invalid bytes become U+FFFD rather than vanishing, so a word they split stays split.
  for (const auto& argument : arguments) lowered.push_back(lowercase(utf8::lossy(argument)));

  for (const AgentRow& row : kAgentRows) {
    for (const auto& argument : lowered) {
      if (argument.find(row.pattern) != std::string::npos) return std::string(row.word);
    }
  }
  // Runs after the whole table: "gemini" before "grok" still gives "grok".
  for (const auto& argument : lowered) {
    if (argument.find("antigravity") != std::string::npos || argument.find("gemini") != std::string::npos) {
      return "antigravity";
    }
  }
  return std::string(name);
}

ElectronRole electron_role(std::span<const std::string> arguments) {
  // A full pass of its own, so a renderer flag wins even behind a GPU flag.
  for (const auto& argument : arguments) {
    if (equals_ignoring_ascii_case(argument, "--type=renderer")) return ElectronRole::Renderer;
  }
  for (const auto& argument : arguments) {
    if (equals_ignoring_ascii_case(argument, "--type=gpu-process")) return ElectronRole::Gpu;
  }
  return ElectronRole::None;
}

}  // namespace monitor::sampling
