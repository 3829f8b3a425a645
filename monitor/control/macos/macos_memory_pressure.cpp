/*
 * Asks the kernel for its memory-pressure level by sysctl name and returns nothing when the call
 * fails.
 */
#include <sys/sysctl.h>

#include "memory_pressure.hpp"

namespace monitor {

std::optional<std::int32_t> read_memory_pressure_level() {
  std::int32_t level = 0;
  std::size_t size = sizeof level;
  if (sysctlbyname("kern.memorystatus_vm_pressure_level", &level, &size, nullptr, 0) != 0) return std::nullopt;
  return level;
}

}  // namespace monitor
