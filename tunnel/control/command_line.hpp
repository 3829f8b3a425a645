#pragma once

#include <string>
#include <vector>

namespace tunnel {

struct Options {
  std::string mode;
  std::string hostname = "vellane-node";
  std::string stateDir;
  std::string controlUrl;
  std::string listenLocal;
};

// The outcome of reading the command line after the mode.
struct CommandLine {
  enum class Outcome { Run, Help, UsageError };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string text;  // for Help and UsageError: what goes to standard error
};

// `args` are the arguments after the program name; the first is the mode.
// Flags take one or two dashes and their value as the next argument or
// after "="; parsing stops at the first argument that is not a flag.
CommandLine parseCommandLine(const std::vector<std::string>& args);

}  // namespace tunnel
