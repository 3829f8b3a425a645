#pragma once

#include <cstdint>
#include <optional>

namespace monitor {

// The kernel's memory-pressure level as the platform reports it, or nothing
// when it cannot be read or the platform has no such level.
std::optional<std::int32_t> read_memory_pressure_level();

}  // namespace monitor
