#pragma once

#include <span>
#include <string>
#include <string_view>

#include "records.hpp"

namespace monitor::sampling {

// The agent word for a JavaScript runtime that runs a known coding-agent
// tool, else the name itself.
std::string classify_command(std::string_view name, std::span<const std::string> arguments);

// Renderer or GPU process of an Electron application, from its arguments.
ElectronRole electron_role(std::span<const std::string> arguments);

}  // namespace monitor::sampling
