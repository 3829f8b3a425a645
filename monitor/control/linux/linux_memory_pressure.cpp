#include "memory_pressure.hpp"

namespace monitor {

// Linux has no kernel-wide level with the meaning of the one the host reads
// (normal, warning, critical); its pressure-stall figures measure stalled
// time instead. The level is therefore reported as unreadable here.
std::optional<std::int32_t> read_memory_pressure_level() { return std::nullopt; }

}  // namespace monitor
