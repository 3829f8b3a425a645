#pragma once

#include <string>
#include <vector>

namespace tunnel {

// $SHELL when it names an existing file, else the first of /bin/zsh,
// /bin/bash and /bin/sh that exists.
std::string defaultLoginShell();

// The environment for a terminal's shell: `environment` without secrets
// (matched by prefix, in any letter case), with TERM=xterm-256color last,
// and each name kept once, with its last value.
std::vector<std::string> sanitizedPTYEnv(const std::vector<std::string>& environment);

// The process's current environment, in order.
std::vector<std::string> currentEnvironment();

}  // namespace tunnel
