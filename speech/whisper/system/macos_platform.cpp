#include <mach-o/dyld.h>
#include <pthread/qos.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform.hpp"

namespace speech::whisper_backend {

namespace fs = std::filesystem;

namespace {

std::optional<int> sysctlNumber(const char* name) {
  std::int32_t value = 0;
  std::size_t size = sizeof value;
  if (sysctlbyname(name, &value, &size, nullptr, 0) != 0 || size != sizeof value || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

fs::path programPath() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> path(size + 1, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  std::error_code ec;
  const fs::path resolved = fs::canonical(path.data(), ec);
  return ec ? fs::path(path.data()) : resolved;
}

fs::path userDataFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / "Library" / "Application Support";
  }
  return fs::temp_directory_path();
}

struct timespec modifiedAt(const struct stat& st) { return st.st_mtimespec; }
struct timespec changedAt(const struct stat& st) { return st.st_ctimespec; }

int usableCpus() {
  // Performance level 0 is the fastest cores. macOS names the levels from
  // macOS 12 on; before that it ran on Apple silicon only on the M1 and the
  // developer kit's A12Z, each with as many efficiency cores as performance
  // cores (4 and 4), so half the physical cores are the fast ones there.
  // Intel Macs have one kind of core and count every active one.
  if (const auto fast = sysctlNumber("hw.perflevel0.physicalcpu")) return *fast;
  if (sysctlNumber("hw.optional.arm64").value_or(0) == 1) {
    if (const auto physical = sysctlNumber("hw.physicalcpu")) return std::max(1, *physical / 2);
  }
  return sysctlNumber("hw.activecpu").value_or(1);
}

std::optional<double> cpuQuota() { return std::nullopt; }

// macOS gives a count of runnable threads only as load averages, which
// follow a change over a minute.
std::optional<int> othersRunnable() { return std::nullopt; }

void preferShortTurns() {
  // A host in a background class (a launch agent, a helper started at a low
  // priority) would keep the recogniser on the efficiency cores; the user
  // waits for the transcript, so its threads ask for the class of work a
  // user started. Threads started later inherit the calling thread's class.
  pthread_set_qos_class_self_np(QOS_CLASS_USER_INITIATED, 0);
}

}  // namespace speech::whisper_backend
