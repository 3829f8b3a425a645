/*
 * Reads the arguments in one pass: the first becomes the mode, unchecked, and each flag after it
 * is looked up in kFlags and stored through its entry's member pointer. The usage text is built
 * from the same table, so a new entry is both parsed and listed. A help request or the first error
 * ends the pass with that text in the result; nothing is printed here.
 */
#include "command_line.hpp"

#include <array>

namespace tunnel {

namespace {

struct FlagSpec {
  const char* name;
  const char* help;
  std::string Options::*field;
  // Only shown in the usage text. The value in force without the flag is the initialiser in
  // Options, so the two must be changed together.
  const char* defaultValue;
};

// In the order of the usage text (sorted by name).
const std::array<FlagSpec, 4> kFlags = {{
    {"control-url", "Headscale/Tailscale control plane URL (optional)", &Options::controlUrl, ""},
    {"hostname", "Tailnet node hostname", &Options::hostname, "vellane-node"},
    {"listen-local", "Local TCP bind address (e.g. 127.0.0.1:0) used instead of the tailnet node", &Options::listenLocal, ""},
    {"state-dir", "Directory for the tailnet node state and the Ed25519 SSH host key", &Options::stateDir, ""},
}};

std::string usage(const std::string& mode) {
  std::string text = "Usage of " + mode + ":\n";
  for (const FlagSpec& flag : kFlags) {
    text += "  -";
    text += flag.name;
    text += " string\n    \t";
    text += flag.help;
    if (*flag.defaultValue != '\0') {
      text += " (default \"";
      text += flag.defaultValue;
      text += "\")";
    }
    text += '\n';
  }
  return text;
}

const FlagSpec* findFlag(const std::string& name) {
  for (const FlagSpec& flag : kFlags) {
    if (name == flag.name) return &flag;
  }
  return nullptr;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  result.options.mode = args.empty() ? std::string() : args[0];
  const auto fail = [&](const std::string& message) {
    result.outcome = CommandLine::Outcome::UsageError;
    result.text = message + "\n" + usage(result.options.mode);
    return result;
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as an ordinary argument and, like any other, ends the flags; what follows
    // is ignored without an error.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    // "---x" leaves "-x" and "-=x" leaves "=x", neither of which can be a name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::string value;
    bool hasValue = false;
    // Split at the first "=", so a value may hold more of them. "-hostname=" sets an empty value
    // and does not take the next argument.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const FlagSpec* flag = findFlag(name);
    if (flag == nullptr) {
      // Help is not in kFlags, so it is recognised only after the lookup fails and is not listed
      // in the usage text.
      if (name == "h" || name == "help") {
        result.outcome = CommandLine::Outcome::Help;
        result.text = usage(result.options.mode);
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Steps over the value so the loop does not read it as a flag, even when it begins with a
      // dash.
      value = args[++i];
    }
    // A flag given twice keeps its last value.
    result.options.*(flag->field) = value;
  }
  return result;
}

}  // namespace tunnel
