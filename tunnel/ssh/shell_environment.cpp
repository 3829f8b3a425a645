#include "shell_environment.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

extern char** environ;

namespace tunnel {

namespace {

// "TS_" takes every variable of the tailnet library, whose credentials go
// by several names (TS_AUTHKEY, TS_AUTH_KEY, TS_CLIENT_SECRET, which can
// make auth keys, TS_CLIENT_ID, TS_ID_TOKEN, TS_AUDIENCE) and whose other
// variables are its own switches, nothing a shell needs.
constexpr std::array<const char*, 8> kSecretPrefixes = {
    "VELLANE_SSH_TOKEN=", "VELLANE_RELAY_",   "TS_",          "ANTHROPIC_API_KEY=",
    "OPENAI_API_KEY=",    "DEEPSEEK_API_KEY=", "XAI_API_KEY=", "GEMINI_API_KEY=",
};

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string defaultLoginShell() {
  const char* shell = std::getenv("SHELL");
  const std::string trimmed = shell != nullptr ? trim(shell) : std::string();
  if (!trimmed.empty() && exists(trimmed)) return trimmed;
  for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (exists(candidate)) return candidate;
  }
  return "/bin/sh";
}

std::vector<std::string> sanitizedPTYEnv(const std::vector<std::string>& environment) {
  std::vector<std::string> kept;
  for (const std::string& entry : environment) {
    std::string upper = entry;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const bool secret = std::any_of(kSecretPrefixes.begin(), kSecretPrefixes.end(),
                                    [&](const char* prefix) { return upper.starts_with(prefix); });
    if (!secret) kept.push_back(entry);
  }
  kept.push_back("TERM=xterm-256color");

  // Reduce duplicates to their last value, in the order of those last entries.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const std::string name = it->substr(0, it->find('='));
    if (seen.insert(name).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace tunnel
